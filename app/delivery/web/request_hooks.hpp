#pragma once
// The framework's hooks around every request of the public application.
#include <memory>

#include "lib/log/batched.hpp"
#include "lib/web/web.hpp"

namespace brevalo::delivery::web {

// Sets the framework's hooks: on_request_end records each request's metrics and writes its
// access-log line (with the error's text when the chain failed), once the error handler has
// answered; on_refused counts requests refused before the chain as rejected. The access log
// pads paths to the longest route of the App the returned slot points at, read at the first
// request: point it at the App made from settings before that App serves. Lines go to
// access_log, which writes them out in batches (see logging::BatchedLines).
std::shared_ptr<const ::web::App*> InstallRequestHooks(::web::Settings& settings,
                                                       logging::BatchedLines& access_log);

}  // namespace brevalo::delivery::web
