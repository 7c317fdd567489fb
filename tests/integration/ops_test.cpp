// The operations port: off by default, /ready for a balancer, /metrics for a scraper, and the
// public routes untouched.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using support::Http;
using support::ServerProcess;

class OpsPort : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = support::TestDb::Create();
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }
  std::unique_ptr<ServerProcess> Start(std::map<std::string, std::string> extra) {
    ServerProcess::Options opts;
    opts.env = db_->ServerEnv();
    for (auto& [k, v] : extra) opts.env[k] = v;
    auto srv = ServerProcess::Start(opts);
    EXPECT_TRUE(srv) << srv.error().Text();
    return srv ? std::move(*srv) : nullptr;
  }
  static support::Response Get(const std::string& url) {
    auto r = Http::Get(url);
    EXPECT_TRUE(r) << url << ": " << r.error().Text();
    return r ? *r : support::Response{};
  }
  static std::string Admin(int port, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  // The operations port's start-up line comes just before its listener binds: wait until it
  // takes connections.
  static bool WaitListening(ServerProcess& srv, int port) {
    if (!srv.WaitForStderr("Operations port")) return false;
    for (int i = 0; i < 500; ++i) {
      if (Http::Get(Admin(port, "/ready"))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<support::TestDb> db_;
};

TEST_F(OpsPort, OffUnlessAPortIsSet) {
  auto srv = Start({});
  ASSERT_TRUE(srv);
  // The public port has no such routes (whatever its fallback answers for unknown paths).
  EXPECT_NE(Get(srv->BaseURL() + "/ready").body, "ready\n");
  EXPECT_EQ(Get(srv->BaseURL() + "/metrics").body.find("brevalo_http"), std::string::npos);
  EXPECT_EQ(Get(srv->BaseURL() + "/health").status, 200);
  EXPECT_EQ(srv->Stderr().find("Operations port"), std::string::npos) << srv->Stderr();
}

TEST_F(OpsPort, ReadyAndMetricsReflectTheTraffic) {
  const int admin = support::FreePort();
  auto srv = Start({{"SERVER_ADMIN_PORT", std::to_string(admin)}});
  ASSERT_TRUE(srv);
  ASSERT_TRUE(WaitListening(*srv, admin)) << srv->Stdout();
  auto ready = Get(Admin(admin, "/ready"));
  EXPECT_EQ(ready.status, 200) << ready.body;

  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(srv->BaseURL() + "/health").status, 200);
  // No route takes it (GET has the front end's fallback): one label for all such requests.
  auto stray = Http::Post(srv->BaseURL() + "/no/such/path", "{}");
  ASSERT_TRUE(stray) << stray.error().Text();
  const std::string stray_line =
      "brevalo_http_requests_total{route=\"unmatched\",method=\"POST\",status=\"" +
      std::to_string(stray->status) + "\"} 1\n";
  // Refused by the framework before any handler: counted as rejected by status.
  support::Request big;
  big.url = srv->BaseURL() + "/health";
  big.headers = {{"X-Big", std::string(8000, 'a')}};
  auto refused = Http::Do(big);
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->status, 431);

  auto m = Get(Admin(admin, "/metrics"));
  ASSERT_EQ(m.status, 200);
  EXPECT_NE(m.Header("Content-Type").find("text/plain; version=0.0.4"), std::string::npos);
  const char* want[] = {
      "brevalo_http_requests_total{route=\"/health\",method=\"GET\",status=\"200\"} 3\n",
      "brevalo_http_request_duration_seconds_count{route=\"/health\"} 3\n",
      "brevalo_http_rejected_requests_total{status=\"431\"} 1\n",
      "# TYPE brevalo_http_open_connections gauge\n",
      "brevalo_db_pool_connections{state=\"open\"} ",
      "brevalo_db_pool_connections{state=\"idle\"} ",
      "brevalo_db_pool_connections{state=\"in_use\"} ",
      "# TYPE brevalo_db_pool_waits_total counter\n",
      "# TYPE brevalo_db_pool_wait_seconds_total counter\n",
      "brevalo_db_retries_total{cause=\"conflict\"} 0\n",
      "brevalo_translations_generation 1\n",
      "# TYPE brevalo_translations_load_seconds gauge\n",
      "brevalo_blocking_queue_depth{kind=\"hash\"} 0\n",
      "brevalo_blocking_running{kind=\"connect\"} ",
      "# TYPE process_resident_memory_bytes gauge\n",
  };
  for (const char* w : want) {
    SCOPED_TRACE(w);
    EXPECT_NE(m.body.find(w), std::string::npos) << m.body;
  }
  EXPECT_NE(m.body.find(stray_line), std::string::npos) << m.body;
  // The operations port's own requests are not the public traffic.
  EXPECT_EQ(m.body.find("route=\"/ready\""), std::string::npos);
}

TEST_F(OpsPort, ReadyTurnsUnavailableOnceShutdownBegins) {
  const int admin = support::FreePort();
  auto srv = Start({{"SERVER_ADMIN_PORT", std::to_string(admin)}, {"SERVER_DRAIN_DELAY", "2s"}});
  ASSERT_TRUE(srv);
  ASSERT_TRUE(WaitListening(*srv, admin));
  ASSERT_EQ(Get(Admin(admin, "/ready")).status, 200);
  errors::Result<int> status = 0;
  std::thread stopper([&] { status = srv->Stop(15, 20s); });
  ASSERT_TRUE(srv->WaitForStderr("Shutting down server...")) << srv->Stderr();
  // Draining: not ready any more, yet still serving what the balancer already sent.
  auto ready = Get(Admin(admin, "/ready"));
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "draining\n");
  EXPECT_EQ(Get(srv->BaseURL() + "/health").status, 200);
  stopper.join();
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, 0) << srv->Stderr();
}

TEST_F(OpsPort, NotReadyWithoutItsDatabase) {
  const int admin = support::FreePort();
  auto srv = Start({{"SERVER_ADMIN_PORT", std::to_string(admin)},
                    {"DB_PORT", std::to_string(support::FreePort())}});
  ASSERT_TRUE(srv);
  ASSERT_TRUE(WaitListening(*srv, admin));
  auto ready = Get(Admin(admin, "/ready"));
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "database unreachable\n");
  EXPECT_EQ(Get(srv->BaseURL() + "/health").status, 200);  // the public answer is unchanged
}

}  // namespace
