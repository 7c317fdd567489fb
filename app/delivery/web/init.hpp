#pragma once
// The HTTP server object: the framework application, the configuration and the route groups.
// Inside brevalo::delivery the name `web` finds this package, so the framework of lib/web is
// written `::web` there.
#include <memory>
#include <optional>

#include "app/config/config.hpp"
#include "app/delivery/ops/ops.hpp"
#include "app/delivery/web/deps.hpp"
#include "lib/log/batched.hpp"
#include "lib/web/web.hpp"

namespace brevalo::delivery::web {

class Server {
 public:
  ::web::App& App() { return *app; }
  const config::Config& Cfg() const { return *cfg; }

  // Installs the middleware and registers every route, each package through its registrar
  // over deps.
  errors::Status Setup();
  // Listens until SIGINT or SIGTERM, then shuts down within 10 seconds. Returns only after the
  // stop signal; a failed shutdown ends the process with status 1.
  errors::Status Run();

  std::unique_ptr<Deps> deps;  // what start-up built; outlives app, whose handlers hold parts
  std::unique_ptr<::web::App> app;
  const config::Config* cfg = nullptr;
  std::optional<::web::Group> api;
  std::optional<::web::Group> public_;
  std::optional<::web::Group> restricted;
  std::unique_ptr<delivery::ops::OpsServer> ops;  // the operations port (SERVER_ADMIN_PORT)
};

// A server over deps whose application answers framework errors with AnsweringErrors.
std::unique_ptr<Server> New(Deps deps);

// Answers every error that reaches the framework: the status of a framework error (or 500),
// {"error": <text>} untranslated and the status's key (FrameworkErrorKey) as X-Error-Code;
// ErrServerBusy as the catalogue answers it.
errors::Status CustomErrorHandler(::web::Ctx& ctx, const errors::Error& err);
// The application's error handler: CustomErrorHandler, after the protection and CORS headers
// that every answer carries (requests refused before routing pass no middleware).
::web::ErrorHandler AnsweringErrors(const config::Config& cfg);

// The first layer of every request: an exception escaping the chain becomes an error (500 with
// its text), a request that could get no fiber becomes ErrServerBusy at once (503). Either way
// the request gets no access-log line and counts as rejected.
::web::Handler RecoveryMiddleware();
// Sets the framework's hooks: on_request_end records each request's metrics and writes its
// access-log line (with the error's text when the chain failed), once the error handler has
// answered; on_refused counts requests refused before the chain as rejected. The access log
// pads paths to the longest route of the App the returned slot points at, read at the first
// request: point it at the App made from settings before that App serves. Lines go to
// access_log, which writes them out in batches (see logging::BatchedLines).
std::shared_ptr<const ::web::App*> InstallRequestHooks(::web::Settings& settings,
                                                       logging::BatchedLines& access_log);

// One access-log line, as the end-of-request hook writes it (exposed for tests).
std::string FormatAccessLine(std::string_view clock, int status, std::chrono::nanoseconds elapsed,
                             std::string_view ip, std::string_view method, std::string_view path,
                             std::size_t path_width, const errors::Error* err);

// What the JSON access line holds.
struct AccessRecord {
  int status = 200;
  std::chrono::nanoseconds elapsed{0};
  std::string_view client, method, path, route;  // route: the matched pattern, "" for none
  std::size_t bytes_in = 0, bytes_out = 0;       // request and answer body bytes
  std::string_view request_id, trace_id;
  const errors::Error* err = nullptr;  // the error the chain returned, if any
};
// The access line with LOG_FORMAT=json: {"time","level":"INFO","msg":"request","request_id",
// "trace_id","method","path","route","status","duration_ms","bytes_in","bytes_out","client"
// [,"error"[,"code"]]} and a line feed.
std::string FormatAccessJSON(const AccessRecord& r);

}  // namespace brevalo::delivery::web
