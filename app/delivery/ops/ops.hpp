#pragma once
// The operations port: a second listener, off unless SERVER_ADMIN_PORT is set, that answers a
// balancer's readiness checks (/ready) and a scraper's metrics (/metrics, Prometheus text).
// It shares the process with the public application but none of its routes or middleware.
#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "app/config/config.hpp"
#include "app/utils/i18n/i18n.hpp"
#include "lib/metrics/metrics.hpp"
#include "lib/web/web.hpp"

namespace sql {
class DB;
}

namespace brevalo::delivery::ops {

// One request answered by the public application: its route pattern ("" when none matched),
// method, final status and time taken.
void ObserveRequest(std::string_view route, std::string_view method, int status,
                    std::chrono::nanoseconds took);
// A request the public application refused (malformed, too large, throttled, unavailable),
// counted by the status it was answered with.
void CountRejected(int status);

// The process-wide metrics that /metrics renders; other packages register their gauges here
// (one Register call each).
metrics::Registry& Metrics();

class OpsServer {
 public:
  // public_app: the application whose open connections are reported; db (nullptr when the
  // database was unreachable at start) and store: whose figures are reported.
  OpsServer(const config::Config& cfg, const ::web::App& public_app, std::shared_ptr<sql::DB> db,
            const utils::i18n::TranslationsStore& store);
  ~OpsServer();
  OpsServer(const OpsServer&) = delete;
  OpsServer& operator=(const OpsServer&) = delete;

  // From now on /ready answers 503: the process is going down (called on the stop signal).
  void BeginShutdown() { shutting_down_.store(true); }
  bool ShuttingDown() const { return shutting_down_.load(); }

  bool Enabled() const { return cfg_.Server.AdminPort > 0; }
  // Starts the listener and the database probe; does nothing when the port is 0.
  errors::Status Start();
  // Stops both; called after the public application has shut down.
  void Stop();

  // Whether the instance can serve: not shutting down, and its database answered a probe
  // within the pool's retry budget (what a request waits for a lost database at most).
  bool Ready() const;

 private:
  void Probe();
  void ProbeLoop();

  const config::Config& cfg_;
  const ::web::App& public_app_;
  std::shared_ptr<sql::DB> db_;
  const utils::i18n::TranslationsStore& store_;
  std::unique_ptr<::web::App> app_;
  std::thread listener_;
  std::thread prober_;
  std::atomic<bool> stop_{false};
  // steady_clock time of the last probe that the database answered; 0: none yet.
  std::atomic<int64_t> last_ok_ns_{0};
  std::chrono::nanoseconds budget_{std::chrono::seconds(5)};
  struct ProbeState;
  std::unique_ptr<ProbeState> probe_;
  std::atomic<bool> shutting_down_{false};
};

}  // namespace brevalo::delivery::ops
