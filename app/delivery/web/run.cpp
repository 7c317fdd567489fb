// Server::Run: listening, the stop signals and the graceful shutdown.
#include <pthread.h>

#include <csignal>
#include <thread>

#include "app/delivery/web/init.hpp"
#include "lib/log/log.hpp"
#include "lib/notify/notify.hpp"

namespace brevalo::delivery::web {

errors::Status Server::Run() {
  const std::string host = cfg->Server.Host;
  const int64_t port = cfg->Server.Port;  // Listen refuses a port out of range
  const std::string addr = host + ":" + std::to_string(port);
  logging::Println("Starting server on " + addr);
  logging::Println("Swagger UI available at http://" + addr + "/swagger/index.html");
  logging::Println("OpenAPI JSON available at http://" + addr + "/openapi.json");

  if (auto st = ops->Start(); !st) return st;

  std::thread listener([this, host, port] {
    auto served = app->Listen(host, port);
    if (!served) {
      logging::PrintlnError("ERROR", "Server stopped: ", served.error());
      notify::Status("Server stopped: " + served.error().Text());
    }
  });

  // SIGINT and SIGTERM are blocked in every thread (main blocks them before any thread
  // starts), so the first one is taken here and later ones stay pending, without effect.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);

  logging::Println("Shutting down server...");
  notify::Stopping();
  // /ready answers 503 from here on; with a drain delay the instance goes on serving for that
  // long, so that a balancer checking /ready stops sending before the listener closes.
  ops->BeginShutdown();
  if (cfg->Server.DrainDelay.count() > 0) std::this_thread::sleep_for(cfg->Server.DrainDelay);
  auto down = app->Shutdown(std::chrono::seconds(10));
  ops->Stop();
  logging::StandardOutput().Flush();
  if (!down) {
    logging::FatalError("Shutdown error:", down.error());
  }
  listener.join();
  logging::Println("Server exited cleanly");
  return errors::Ok();
}

}  // namespace brevalo::delivery::web
