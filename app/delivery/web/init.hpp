#pragma once
// The HTTP server object: the framework application, the configuration and the route groups.
// Inside brevalo::delivery the name `web` finds this package, so the framework of lib/web is
// written `::web` there.
#include <memory>
#include <optional>

#include "app/config/config.hpp"
#include "app/delivery/ops/ops.hpp"
#include "app/delivery/web/access_log.hpp"
#include "app/delivery/web/deps.hpp"
#include "app/delivery/web/error_handler.hpp"
#include "app/delivery/web/recovery.hpp"
#include "app/delivery/web/request_hooks.hpp"
#include "lib/web/web.hpp"

namespace brevalo::delivery::web {

class Server {
 public:
  ::web::App& App() const { return *app; }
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

}  // namespace brevalo::delivery::web
