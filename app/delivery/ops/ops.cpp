#include "app/delivery/ops/ops.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "app/utils/i18n/i18n.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/log/log.hpp"
#include "lib/sql/sql.hpp"

namespace brevalo::delivery::ops {

namespace {

// Milliseconds between two probes of the database.
constexpr int kProbeEvery = 500;

// Seconds; from well under a cached lookup to a slow bcrypt sign-in.
const std::vector<double> kLatencyBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                            0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// The static local registers the family at the first call and reuses it afterwards. Callers pass
// label values in the order declared here: route, method, status.
metrics::Counter& Requests() {
  static metrics::Counter& c = Metrics().NewCounter(
      "brevalo_http_requests_total", "Requests answered, by route pattern, method and status.",
      {"route", "method", "status"});
  return c;
}

metrics::Histogram& Latency() {
  static metrics::Histogram& h = Metrics().NewHistogram(
      "brevalo_http_request_duration_seconds", "Time from a request's arrival to its answer.",
      {"route"}, kLatencyBounds);
  return h;
}

metrics::Counter& Rejected() {
  static metrics::Counter& c = Metrics().NewCounter(
      "brevalo_http_rejected_requests_total",
      "Requests refused (400 malformed, 413 body too large, 429 throttled, 431 headers too "
      "large, 501 unknown method, 503 unavailable), by status.",
      {"status"});
  return c;
}

// Resident and virtual size from /proc/self/statm (pages).
double MemoryBytes(int field) {
  // Field 0 is the total size and field 1 the resident part; no other index is valid. If the file
  // cannot be read, both stay 0 and the gauge shows 0.
  std::ifstream in("/proc/self/statm");
  double pages[2] = {0, 0};
  in >> pages[0] >> pages[1];
  return pages[field] * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// What the gauges read: the figures of the operations server that started last, until it
// stops. The registry's families live as long as the process, so they hold no server of their
// own; a second server in one process (tests) is read from its Start on, and a stopped one is
// never read again.
struct GaugeSource {
  std::mutex mu;
  const ::web::App* public_app = nullptr;
  std::shared_ptr<sql::DB> db;
  const utils::i18n::TranslationsStore* store = nullptr;
  const OpsServer* server = nullptr;
};

GaugeSource& Source() {
  static auto* s = new GaugeSource;  // read by gauges until the process ends
  return *s;
}

// f's figure of the current source, 0 while there is none.
template <class F>
double Read(F f) {
  GaugeSource& s = Source();
  std::lock_guard lock(s.mu);
  if (s.server == nullptr) return 0;
  return f(s);
}

// The database pool's families, read from the current source's pool.
void RegisterPoolGauges(metrics::Registry& m) {
  const auto pool = [](auto pick) {
    return [pick]() -> double {
      return Read([&pick](const GaugeSource& s) -> double {
        if (!s.db) return 0;
        return pick(s.db->Stats());
      });
    };
  };
  m.Register("brevalo_db_pool_connections", "Database connections of the pool, by state.",
             pool([](const sql::PoolStats& s) { return s.open; }), {{"state", "open"}});
  m.Register("brevalo_db_pool_connections", "",
             pool([](const sql::PoolStats& s) { return s.idle; }), {{"state", "idle"}});
  m.Register("brevalo_db_pool_connections", "",
             pool([](const sql::PoolStats& s) { return s.in_use; }), {{"state", "in_use"}});
  m.Register("brevalo_db_pool_waits_total", "Times a caller waited for a free connection.",
             pool([](const sql::PoolStats& s) { return static_cast<double>(s.wait_count); }), {},
             "counter");
  m.Register("brevalo_db_pool_wait_seconds_total",
             "Total time callers waited for a free connection.", pool([](const sql::PoolStats& s) {
               return std::chrono::duration<double>(s.wait_duration).count();
             }),
             {}, "counter");
  m.Register("brevalo_db_retries_total",
             "Statements run again, by cause (lost connection or node; write conflict).",
             pool([](const sql::PoolStats& s) { return static_cast<double>(s.retries); }),
             {{"cause", "connection"}}, "counter");
  m.Register("brevalo_db_retries_total", "",
             pool([](const sql::PoolStats& s) { return static_cast<double>(s.deadlock_retries); }),
             {{"cause", "conflict"}}, "counter");
}

// The families that read their value at render time, registered once per process.
void RegisterProcessGauges() {
  auto& m = Metrics();
  m.Register("brevalo_http_open_connections", "Client connections open on the public port.", [] {
    return Read(
        [](const GaugeSource& s) { return static_cast<double>(s.public_app->OpenConnections()); });
  });
  RegisterPoolGauges(m);
  m.Register("brevalo_translations_generation", "Loads of the translations store so far.", [] {
    return Read([](const GaugeSource& s) { return static_cast<double>(s.store->Generation()); });
  });
  m.Register("brevalo_translations_load_seconds",
             "Time the last load took to build the translations tree.", [] {
               return Read([](const GaugeSource& s) {
                 return std::chrono::duration<double>(s.store->LastLoadDuration()).count();
               });
             });
  for (std::size_t k = 0; k < fiber::kKinds; ++k) {
    const auto kind = static_cast<fiber::Kind>(k);
    const std::string label(fiber::KindName(kind));
    m.Register("brevalo_blocking_queue_depth",
               k == 0 ? "Blocking work waiting for a thread, by kind." : "",
               [kind] { return static_cast<double>(fiber::Depth(kind)); }, {{"kind", label}});
    m.Register("brevalo_blocking_running", k == 0 ? "Blocking work running now, by kind." : "",
               [kind] { return static_cast<double>(fiber::Running(kind)); }, {{"kind", label}});
  }
  m.Register("process_resident_memory_bytes", "Resident memory size in bytes.",
             [] { return MemoryBytes(1); });
  m.Register("process_virtual_memory_bytes", "Virtual memory size in bytes.",
             [] { return MemoryBytes(0); });
  m.Register(
      "brevalo_ready", "1 while the instance accepts work (what /ready answers 200 for).", [] {
        return Read([](const GaugeSource& s) { return s.server->ShuttingDown() ? 0.0 : 1.0; });
      });
  // Touch the families so that they are listed (with no series) before the first request.
  Requests();
  Latency();
  Rejected();
}

}  // namespace

metrics::Registry& Metrics() { return metrics::Default(); }

void ObserveRequest(std::string_view route, std::string_view method, int status,
                    std::chrono::nanoseconds took) {
  // Requests that match no route share one label value, so made-up paths cannot each create a new
  // series.
  if (route.empty()) route = "unmatched";
  const std::string code = std::to_string(status);
  Requests().Add({route, method, code});
  Latency().Observe({route}, std::chrono::duration<double>(took).count());
  // A 429 or 503 reported here is already in the rejected family; calling CountRejected for the
  // same request as well would count it twice.
  if (status == 429 || status == 503) CountRejected(status);
}

void CountRejected(int status) { Rejected().Add({std::to_string(status)}); }

// The probe's own database handle, separate from db_. Start calls Probe before the prober thread
// exists and afterwards only that thread does, so the handle needs no lock.
struct OpsServer::ProbeState {
  std::shared_ptr<sql::DB> db;
};

OpsServer::OpsServer(const config::Config& cfg, const ::web::App& public_app,
                     std::shared_ptr<sql::DB> db, const utils::i18n::TranslationsStore& store)
    : cfg_(cfg),
      public_app_(public_app),
      db_(std::move(db)),
      store_(store),
      probe_(std::make_unique<ProbeState>()) {
  if (auto options = sql::ParseDSN(cfg_.Database.GetDSN()))
    budget_ = std::max<std::chrono::nanoseconds>(options->retry_budget,
                                                 std::chrono::milliseconds(kProbeEvery));
  ::web::Settings settings;
  settings.io_threads = 1;
  settings.workers = 1;
  settings.inline_methods = {"GET", "HEAD"};
  app_ = std::make_unique<::web::App>(std::move(settings));
  app_->Get("/ready", [this](::web::Ctx& ctx) -> errors::Status {
    ctx.SetHeader("Cache-Control", "no-store");
    if (ShuttingDown()) return ctx.Status(503).Send("draining\n", "text/plain; charset=utf-8");
    if (!Ready()) {
      return ctx.Status(503).Send("database unreachable\n", "text/plain; charset=utf-8");
    }
    return ctx.Send("ready\n", "text/plain; charset=utf-8");
  });
  app_->Get("/metrics", [](::web::Ctx& ctx) -> errors::Status {
    return ctx.Send(Metrics().Render(), "text/plain; version=0.0.4; charset=utf-8");
  });
}

OpsServer::~OpsServer() { Stop(); }

// A failover shorter than the pool's retry budget is ridden out by the requests' own retries,
// so one failed probe does not take the instance out: every instance behind one database would
// fail together, and the balancer would have none left to send to. Only a database that has
// not answered for the whole budget does.
bool OpsServer::Ready() const {
  if (ShuttingDown() || !db_) return false;
  const int64_t last = last_ok_ns_.load();
  if (last == 0) return false;
  const auto since =
      std::chrono::steady_clock::now().time_since_epoch() - std::chrono::nanoseconds(last);
  return since < budget_;
}

// One round trip on the probe's own connection, so that a busy pool cannot make a healthy
// instance look unready (nor a waiting check pile up behind requests).
void OpsServer::Probe() {
  if (!probe_->db) {
    auto options = sql::ParseDSN(cfg_.Database.GetDSN());
    if (!options) return;
    options->max_open = 1;
    options->max_idle = 1;
    options->connect_timeout = std::chrono::seconds(1);
    options->read_timeout = std::chrono::seconds(2);
    options->write_timeout = std::chrono::seconds(2);
    options->retry_budget = std::chrono::milliseconds(0);
    options->deadlock_retries = 0;
    auto opened = sql::DB::Open(*options);
    if (!opened) return;
    probe_->db = *opened;
  }
  if (probe_->db->Ping()) {
    last_ok_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count());
  }
}

void OpsServer::ProbeLoop() {
  while (!stop_.load()) {
    for (int i = 0; i < kProbeEvery / 100 && !stop_.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!stop_.load()) Probe();
  }
}

errors::Status OpsServer::Start() {
  if (!Enabled()) return errors::Ok();
  static std::once_flag registered;
  std::call_once(registered, [] { RegisterProcessGauges(); });
  {
    GaugeSource& s = Source();
    std::lock_guard lock(s.mu);
    s.public_app = &public_app_;
    s.db = db_;
    s.store = &store_;
    s.server = this;
  }
  Probe();
  prober_ = std::thread([this] { ProbeLoop(); });
  const std::string host = cfg_.Server.AdminHost;
  const int port = static_cast<int>(cfg_.Server.AdminPort);
  logging::Println("Operations port on " + host + ":" + std::to_string(port) +
                   " (/ready, /metrics)");
  listener_ = std::thread([this, host, port] {
    auto served = app_->Listen(host, port);
    if (!served) logging::PrintlnError("ERROR", "Operations port stopped: ", served.error());
  });
  return errors::Ok();
}

void OpsServer::Stop() {
  stop_.store(true);
  {
    GaugeSource& s = Source();
    std::lock_guard lock(s.mu);
    if (s.server == this) {
      s.public_app = nullptr;
      s.db.reset();
      s.store = nullptr;
      s.server = nullptr;
    }
  }
  if (listener_.joinable()) {
    [[maybe_unused]] auto down = app_->Shutdown(std::chrono::seconds(1));
    listener_.join();
  }
  if (prober_.joinable()) prober_.join();
}

}  // namespace brevalo::delivery::ops
