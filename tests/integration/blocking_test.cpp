// Back-pressure and shared work against the real binary: bounded hashing with 503s, work of a
// client that left, one database load for a burst of reloads, and texts changed in the
// database followed without a reload call.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "tests/integration/auth_server_test.hpp"

namespace {

using namespace authit;

// One hashing thread and two waiting places: a handful of logins at once fills it. The
// sign-in throttle is off so that every failed login reaches the hashing queue.
class TightHashQueue : public AuthServer {
 protected:
  void SetUp() override {
    Boot({{"BLOCKING_HASH_THREADS", "1"},
          {"BLOCKING_HASH_QUEUE", "2"},
          {"I18N_RELOAD_CHECK", "0"},
          {"AUTH_THROTTLE_ENABLED", "false"}});
  }
};

TEST_F(TightHashQueue, FloodOfLoginsGets503WhileMailStillFlows) {
  Insert("flood@brevalo.test", "Correct-horse-1");
  Insert("mail@brevalo.test", "Correct-horse-2");
  constexpr int kLogins = 24;
  std::vector<support::Response> answers(kLogins);
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < kLogins; ++i) {
    threads.emplace_back([&, i] {
      answers[static_cast<std::size_t>(i)] = Login("flood@brevalo.test", "Wrong-password-1");
      ++done;
    });
  }
  // A mail send does not queue behind the hashes: a reset mail goes out while they run.
  std::this_thread::sleep_for(50ms);
  auto reset = Post("/api/v1/public/auth/forgot-password", R"({"email":"mail@brevalo.test"})");
  EXPECT_EQ(reset.status, 200) << reset.body;
  auto mail = relay_->Message(1);
  EXPECT_TRUE(mail.has_value());
  for (auto& t : threads) t.join();

  int busy = 0, refused = 0;
  for (const auto& a : answers) {
    if (a.status == 503) {
      ++busy;
      EXPECT_EQ(a.Header("Retry-After"), "1");
      EXPECT_EQ(a.body, ErrorBody("error.err_server_busy"));
    } else {
      EXPECT_EQ(a.status, 401) << a.body;
      ++refused;
    }
  }
  RecordProperty("busy", busy);
  EXPECT_GT(busy, 0);
  EXPECT_GT(refused, 0);
  // Once the flood is over the queue takes logins again.
  EXPECT_EQ(Login("flood@brevalo.test", "Correct-horse-1").status, 200);
}

// Logins whose clients hang up before their hash runs are never hashed: none of them signs in
// (a successful login stores a refresh token).
TEST_F(TightHashQueue, WorkOfAClientThatLeftIsDropped) {
  const uint64_t id = Insert("gone@brevalo.test", "Correct-horse-1");
  const std::string body = R"({"email":"gone@brevalo.test","password":"Correct-horse-1"})";
  const std::string request =
      "POST /api/v1/public/auth/login HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // One slow, live login first holds the only hashing thread.
  std::thread live([&] { (void)Login("gone@brevalo.test", "Wrong-password-1"); });
  std::this_thread::sleep_for(20ms);
  constexpr int kGone = 2;  // fits the queue: they wait, then are dropped
  for (int i = 0; i < kGone; ++i) {
    const int fd = support::ConnectLoopback(server_->Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Gone at once: the hang-up arrives with the request, so the login is dropped whether it
    // waits behind the live one or finds the hashing thread free (on a loaded machine the live
    // login may reach the queue last).
    ::close(fd);
  }
  live.join();
  // Every one of them has ended (each request's end writes its access-log line) before the
  // next login comes: until then they may still hold both waiting places of the queue.
  const auto logins = [&] {
    const std::string out = server_->Stdout();
    std::size_t n = 0;
    for (auto at = out.find("/api/v1/public/auth/login"); at != std::string::npos;
         at = out.find("/api/v1/public/auth/login", at + 1))
      ++n;
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (logins() < 1 + kGone && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(logins(), 1u + kGone) << server_->Stdout();
  EXPECT_EQ(Login("gone@brevalo.test", "Correct-horse-1").status, 200);
  auto rows =
      db_->Sql().First("SELECT COUNT(*) AS n FROM orbo_refresh_tokens WHERE customer_id = ?", {id});
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->Uint("n"), 1u) << "a login of a client that had left was still hashed";
}

class Reloads : public AuthServer {
 protected:
  void SetUp() override { Boot({{"I18N_RELOAD_CHECK", "0"}}); }

  // Rows read from orbo_translations of this test's database so far (user statistics).
  uint64_t TranslationRowsRead() {
    auto r = db_->Sql().Query(
        "SELECT ROWS_READ FROM information_schema.TABLE_STATISTICS WHERE TABLE_SCHEMA = ? AND "
        "TABLE_NAME = 'orbo_translations'",
        {db_->Name()});
    EXPECT_TRUE(r) << r.error().Text();
    return r && !r->empty() ? r->front().Uint("ROWS_READ") : 0;
  }
};

TEST_F(Reloads, FiftyConcurrentCallsShareFewLoads) {
  ASSERT_TRUE(db_->Sql().Exec("SET GLOBAL userstat = 1"));
  auto count = db_->Sql().First("SELECT COUNT(*) AS n FROM orbo_translations");
  ASSERT_TRUE(count);
  const uint64_t rows = count->Uint("n");
  ASSERT_GT(rows, 0u);
  const uint64_t before = TranslationRowsRead();
  constexpr int kCalls = 50;
  std::vector<support::Response> answers(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i)
    threads.emplace_back(
        [&, i] { answers[static_cast<std::size_t>(i)] = Get("/api/v1/translations/reload"); });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find(R"("items":{"status":"success"})"), std::string::npos) << a.body;
  }
  const uint64_t loads = (TranslationRowsRead() - before) / rows;
  RecordProperty("loads", static_cast<int>(loads));
  std::printf("database loads for %d concurrent reloads: %llu\n", kCalls,
              static_cast<unsigned long long>(loads));
  EXPECT_GE(loads, 1u);
  EXPECT_LE(loads, 10u);
}

// A public route that anyone may call as often as they like: each load reads every text and
// empties the answers' cache, so loads start at most once a second and the calls in that
// second share the outcome.
TEST_F(Reloads, TwoHundredCallsStartAtMostOneLoadASecond) {
  ASSERT_TRUE(db_->Sql().Exec("SET GLOBAL userstat = 1"));
  auto count = db_->Sql().First("SELECT COUNT(*) AS n FROM orbo_translations");
  ASSERT_TRUE(count);
  const uint64_t rows = count->Uint("n");
  const uint64_t before = TranslationRowsRead();
  const auto started = std::chrono::steady_clock::now();
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (Get("/api/v1/translations/reload").status != 200) ++failed;
    });
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const uint64_t loads = (TranslationRowsRead() - before) / rows;
  std::printf("200 reload calls in %.2f s: %llu loads\n", seconds,
              static_cast<unsigned long long>(loads));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(loads, 1u);
  // One at the first call, then one per second begun.
  EXPECT_LE(static_cast<double>(loads), 1 + std::ceil(seconds));
}

class WatchedTexts : public AuthServer {
 protected:
  void SetUp() override { Boot({{"I18N_RELOAD_CHECK", "1"}}); }
};

TEST_F(WatchedTexts, ChangedTextIsServedWithoutAReloadCall) {
  const std::string url = "/api/v1/translations?lang_id=1&scope=Backend&components=be";
  ASSERT_EQ(Get(url).body.find("Edited elsewhere"), std::string::npos);
  ASSERT_TRUE(db_->Sql().Exec(
      "UPDATE orbo_translations SET data = 'Edited elsewhere' WHERE lang_id = 1 AND "
      "`key` = 'message_ok'"));
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = Get(url).body.find("Edited elsewhere") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(seen) << "the change was not picked up within ten check intervals";
}

}  // namespace
