#pragma once
// The application's error handler: the answer to every error that reaches the framework.
#include "app/config/config.hpp"
#include "lib/web/web.hpp"

namespace brevalo::delivery::web {

// Answers every error that reaches the framework: the status of a framework error (or 500),
// {"error": <text>} untranslated and the status's key (FrameworkErrorKey) as X-Error-Code;
// ErrServerBusy as the catalogue answers it.
errors::Status CustomErrorHandler(::web::Ctx& ctx, const errors::Error& err);
// The application's error handler: CustomErrorHandler, after the protection and CORS headers
// that every answer carries (requests refused before routing pass no middleware).
::web::ErrorHandler AnsweringErrors(const config::Config& cfg);

}  // namespace brevalo::delivery::web
