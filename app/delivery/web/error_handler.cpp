// The application's error handler: how every error that reaches the framework is answered.
#include "app/delivery/web/error_handler.hpp"

#include "app/delivery/middleware/cors.hpp"
#include "app/delivery/middleware/security.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"

namespace brevalo::delivery::web {

errors::Status CustomErrorHandler(::web::Ctx& ctx, const errors::Error& err) {
  // Load shedding is a catalogue answer wherever it surfaces: 503, Retry-After, translated.
  if (errors::Is(err, utils::responseErrors::ErrServerBusy))
    return utils::responseErrors::SendError(ctx, err);
  // Only an unwrapped framework error keeps its status; the text goes out untranslated.
  const int status = err.HttpStatus().value_or(500);
  return utils::responseErrors::SendErrorText(ctx, status, err.Text(),
                                              utils::responseErrors::FrameworkErrorKey(status));
}

::web::ErrorHandler AnsweringErrors(const config::Config& cfg) {
  const bool production = cfg.App.Environment == "production";
  return [production](::web::Ctx& ctx, const errors::Error& err) {
    // A request refused before routing, or one that got no fiber, never met the middleware
    // that sets these; for the others this sets them again, unchanged.
    delivery::middleware::SetProtectionHeaders(ctx, production);
    delivery::middleware::SetCORSHeaders(ctx);
    return CustomErrorHandler(ctx, err);
  };
}

}  // namespace brevalo::delivery::web
