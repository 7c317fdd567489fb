// The database going away under a running server: readiness rides out an outage shorter than
// the retry budget, answers stay translated from the texts loaded before, and a database that
// is down is a 503 with Retry-After, never a 400 or a bare 500. The server reaches MariaDB
// through a relay in this process that can cut every connection and refuse new ones.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using support::Http;
using support::ServerProcess;

// A TCP relay from a port of its own to the test MariaDB. Cut() closes every connection and
// the listener (new connections are refused); Restore() listens again on the same port.
class Relay {
 public:
  explicit Relay(int target) : target_(target), port_(support::FreePort()) { Restore(); }
  ~Relay() {
    Cut();
    if (acceptor_.joinable()) acceptor_.join();
    // The pumps end once their sockets are shut down.
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (open_.empty()) return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  int Port() const { return port_; }

  void Cut() {
    std::lock_guard lk(mu_);
    if (listener_ >= 0) {
      ::shutdown(listener_, SHUT_RDWR);
      ::close(listener_);
      listener_ = -1;
    }
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

  bool Restore() {
    if (acceptor_.joinable()) acceptor_.join();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return false;
    }
    {
      std::lock_guard lk(mu_);
      listener_ = fd;
    }
    acceptor_ = std::thread([this, fd] { Accept(fd); });
    return true;
  }

 private:
  void Accept(int fd) {
    for (;;) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;  // the listener was closed
      const int server = support::ConnectLoopback(target_);
      if (server < 0) {
        ::close(client);
        continue;
      }
      {
        std::lock_guard lk(mu_);
        open_.push_back(client);
        open_.push_back(server);
      }
      std::thread([this, client, server] { Pump(client, server); }).detach();
    }
  }
  // Copies both ways until either side closes, then closes both.
  void Pump(int a, int b) {
    char buf[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (bool open = true; open;) {
      if (::poll(p, 2, 1000) < 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (!p[i].revents) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        open = n > 0 && ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) == n;
      }
    }
    std::lock_guard lk(mu_);
    std::erase(open_, a);
    std::erase(open_, b);
    ::close(a);
    ::close(b);
  }

  int target_;
  int port_;
  std::mutex mu_;
  int listener_ = -1;
  std::vector<int> open_;
  std::thread acceptor_;
};

class DatabaseOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = support::TestDb::Create();
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    relay_ = std::make_unique<Relay>(db_->Server().port);
    admin_ = support::FreePort();
    ServerProcess::Options opts;
    opts.env = db_->ServerEnv();
    opts.env["DB_HOST"] = "127.0.0.1";
    opts.env["DB_PORT"] = std::to_string(relay_->Port());
    opts.env["SERVER_ADMIN_PORT"] = std::to_string(admin_);
    auto srv = ServerProcess::Start(opts);
    ASSERT_TRUE(srv) << srv.error().Text();
    srv_ = std::move(*srv);
    ASSERT_TRUE(srv_->WaitForStderr("Operations port")) << srv_->Stderr();
  }
  support::Response Get(const std::string& url) {
    auto r = Http::Get(url);
    EXPECT_TRUE(r) << url << ": " << r.error().Text();
    return r ? *r : support::Response{};
  }
  std::string Ready() { return "http://127.0.0.1:" + std::to_string(admin_) + "/ready"; }
  // Polls until the URL answers status (or 20 s pass).
  bool WaitStatus(const std::string& url, long status) {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      auto r = Http::Get(url);
      if (r && r->status == status) return true;
    }
    return false;
  }

  std::unique_ptr<support::TestDb> db_;
  std::unique_ptr<Relay> relay_;
  int admin_ = 0;
  std::unique_ptr<ServerProcess> srv_;
};

TEST_F(DatabaseOutage, AnswersStayTranslatedAndReadinessOutlastsABlip) {
  ASSERT_TRUE(WaitStatus(Ready(), 200)) << srv_->Stderr();
  ASSERT_EQ(Get(srv_->BaseURL() + "/api/v1/langs?lang_id=2").status, 200);

  relay_->Cut();
  // A request meets the outage at once; readiness does not, while the budget lasts.
  EXPECT_EQ(Get(Ready()).status, 200);
  struct Case {
    std::string method, path, body, message;
  };
  const std::string reg =
      R"({"email":"outage@example.com","password":"G00dPassword","confirm_password":"G00dPassword","first_name":"A","last_name":"B"})";
  const Case cases[] = {
      // Translated from the texts and languages read before the outage.
      {"GET", "/api/v1/langs?lang_id=2", "",
       R"({"message":"Usługa jest chwilowo niedostępna, spróbuj ponownie za chwilę"})"},
      {"GET", "/api/v1/langs", "",
       R"({"message":"The service is unavailable for a moment, please try again shortly"})"},
      {"POST", "/api/v1/public/auth/register?lang_id=2", reg,
       R"({"error":"Usługa jest chwilowo niedostępna, spróbuj ponownie za chwilę"})"},
  };
  // Each request spends the retry budget first: all at once.
  std::vector<std::thread> clients;
  for (const auto& c : cases) {
    clients.emplace_back([&, c] {
      SCOPED_TRACE(c.method + " " + c.path);
      auto r = c.method == "GET" ? Http::Get(srv_->BaseURL() + c.path)
                                 : Http::Post(srv_->BaseURL() + c.path, c.body);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->status, 503);
      EXPECT_EQ(r->Header("Retry-After"), "5");
      EXPECT_EQ(r->Header("X-Error-Code"), "error.err_database_unavailable");
      EXPECT_EQ(r->body, c.message);
    });
  }
  for (auto& t : clients) t.join();
  // A refresh token that could not be checked is not thrown away: the client keeps its
  // session for when the database is back.
  auto refresh = Http::Post(srv_->BaseURL() + "/api/v1/public/auth/refresh", "", "application/json",
                            {{"Cookie", "refresh_token=" + std::string(64, 'a')}});
  ASSERT_TRUE(refresh) << refresh.error().Text();
  EXPECT_EQ(refresh->status, 503);
  EXPECT_TRUE(support::SetCookies(*refresh).empty()) << refresh->Header("Set-Cookie");
  // Past the retry budget the instance says it cannot serve, and says so again once the
  // database is back.
  EXPECT_TRUE(WaitStatus(Ready(), 503));
  EXPECT_EQ(Get(Ready()).body, "database unreachable\n");
  ASSERT_TRUE(relay_->Restore());
  EXPECT_TRUE(WaitStatus(Ready(), 200));
  EXPECT_TRUE(WaitStatus(srv_->BaseURL() + "/api/v1/langs", 200));
  // Nothing was written while the database was away.
  auto n = db_->Sql().First("SELECT COUNT(*) AS n FROM orbo_customers WHERE email = ?",
                            {"outage@example.com"});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(n->Int("n"), 0);
}

}  // namespace
