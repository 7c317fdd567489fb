// The framework's hooks around every request: metrics and the access-log line at its end, the
// count of requests refused before the chain.
#include "app/delivery/web/request_hooks.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "app/delivery/middleware/request_id.hpp"
#include "app/delivery/ops/ops.hpp"
#include "app/delivery/web/access_log.hpp"
#include "app/delivery/web/recovery.hpp"
#include "lib/log/log.hpp"

namespace brevalo::delivery::web {

std::shared_ptr<const ::web::App*> InstallRequestHooks(::web::Settings& settings,
                                                       logging::BatchedLines& access_log) {
  auto clock = std::make_shared<const AccessClock>();
  auto app = std::make_shared<const ::web::App*>(nullptr);
  auto width = std::make_shared<std::atomic<std::size_t>>(0);
  settings.on_request_end = [clock, app, width, log = &access_log](::web::Ctx& ctx,
                                                                   const errors::Error* err) {
    if (CutShort(ctx)) {
      if (err != nullptr) delivery::ops::CountRejected(err->HttpStatus().value_or(500));
      return;
    }
    // Runs after the error handler: the status is the final one.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - ctx.Started());
    delivery::ops::ObserveRequest(ctx.Route(), ctx.Method(), ctx.StatusCode(), elapsed);
    if (logging::CurrentFormat() == logging::Format::kJSON) {
      log->Write(FormatAccessJSON({.status = ctx.StatusCode(),
                                   .elapsed = elapsed,
                                   .client = ctx.IP(),
                                   .method = ctx.Method(),
                                   .path = ctx.Path(),
                                   .route = ctx.Route(),
                                   .bytes_in = ctx.Body().size(),
                                   .bytes_out = ctx.ResponseBodySize(),
                                   .request_id = delivery::middleware::RequestIDOf(ctx),
                                   .trace_id = delivery::middleware::TraceIDOf(ctx),
                                   .err = err}));
      return;
    }
    std::size_t w = width->load(std::memory_order_relaxed);
    if (w == 0) {
      w = 15;
      if (*app != nullptr)
        for (const auto& p : (*app)->RoutePaths()) w = std::max(w, p.size());
      width->store(w, std::memory_order_relaxed);
    }
    std::array<char, 8> now;
    // One buffer per thread: nothing between its filling and Write can run another request's
    // hook on this thread. A line grown large (a long path or error text) is not kept.
    thread_local std::string line;
    line.clear();
    AppendAccessLine(line, clock->Text(now), ctx.StatusCode(), elapsed, ctx.IP(), ctx.Method(),
                     ctx.Path(), w, err);
    log->Write(line);
    if (line.capacity() > 4096) std::string().swap(line);
  };
  // Requests refused before the chain (malformed, too large) count as rejected by the status
  // of their refusal.
  settings.on_refused = [](::web::Ctx&, const errors::Error& err) {
    delivery::ops::CountRejected(err.HttpStatus().value_or(500));
  };
  return app;
}

}  // namespace brevalo::delivery::web
