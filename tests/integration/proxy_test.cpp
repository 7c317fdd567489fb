// The server behind the project's own HTTP balancer: HAProxy with the configuration that
// scripts/cluster writes (its template, filled with this test's ports), so that the client
// address the throttle counts is the one HAProxy saw, whatever the client put in its
// X-Forwarded-For.
#include <filesystem>
#include <fstream>
#include <random>

#include "tests/integration/auth_server_test.hpp"

namespace authit {
namespace {

constexpr const char* kPassword = "OldPassw0rd1";

// scripts/cluster's fill(): every @KEY@ of the template replaced.
std::string Fill(std::string text, const std::map<std::string, std::string>& vars) {
  for (const auto& [k, v] : vars) {
    const std::string key = "@" + k + "@";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
      text.replace(at, key.size(), v);
  }
  return text;
}

// The status of a raw HTTP answer ("HTTP/1.1 401 ..."), 0 for none.
int StatusOf(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ")) return 0;
  return std::atoi(answer.c_str() + 9);
}

class BehindHaproxy : public AuthServer {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/sbin/haproxy"))
      GTEST_SKIP() << "haproxy is not installed (scripts/deps installs it)";
    admin_port_ = support::FreePort();
    Boot({{"SERVER_ADMIN_PORT", std::to_string(admin_port_)},
          {"AUTH_TRUSTED_PROXIES", "127.0.0.1"},
          {"AUTH_THROTTLE_CLIENT_FAILURES", "5"},
          {"AUTH_THROTTLE_ACCOUNT_FAILURES", "1000"}});
    ASSERT_TRUE(server_);
    dir_ = support::FreshDir("haproxy");
    balancer_port_ = support::FreePort();
    std::map<std::string, std::string> vars = {
        {"DIR", dir_.string()},
        {"HTTP_BALANCER_ADDR", "127.0.0.1"},
        {"HTTP_BALANCER_PORT", std::to_string(balancer_port_)}};
    // The three instances of the template are the one server here.
    for (const char* n : {"1", "2", "3"}) {
      vars[std::string("SERVER") + n + "_ADDR"] = "127.0.0.1";
      vars[std::string("SERVER") + n + "_PORT"] = std::to_string(server_->Port());
      vars[std::string("SERVER") + n + "_ADMIN"] = std::to_string(admin_port_);
    }
    const auto cfg = dir_ / "haproxy-http.cfg";
    std::ofstream(cfg) << Fill(
        support::ReadFile(support::RepoRoot() / "scripts/cluster.d/haproxy-http.cfg.in"), vars);
    support::ServerProcess::Options o;
    o.binary = "/usr/sbin/haproxy";
    o.args = {"-db", "-f", cfg.string()};
    o.workdir = dir_;
    o.port = balancer_port_;
    auto haproxy = support::ServerProcess::Start(o);
    ASSERT_TRUE(haproxy) << haproxy.error().Text();
    haproxy_ = std::move(*haproxy);
    // The balancer sends nothing until its checks of /ready have seen the server up.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (StatusOf(Through("127.0.0.9",
                            "GET /health HTTP/1.1\r\nHost: x\r\n"
                            "Connection: close\r\n\r\n")) != 200) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << haproxy_->Stderr();
      std::this_thread::sleep_for(100ms);
    }
  }

  // A request to the balancer from the local address `from`.
  std::string Through(const std::string& from, const std::string& request) {
    return support::RawExchange(from, balancer_port_, request);
  }

  // A wrong-password login from `from`, with an X-Forwarded-For line of the client's own.
  int WrongLogin(const std::string& from, const std::string& forged) {
    const std::string body =
        R"({"email":"bob@example.com","password":"wrong-)" + std::to_string(++n_) + R"("})";
    return StatusOf(Through(from,
                            "POST /api/v1/public/auth/login HTTP/1.1\r\nHost: x\r\n"
                            "Content-Type: application/json\r\nX-Forwarded-For: " +
                                forged + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body));
  }

  int admin_port_ = 0, balancer_port_ = 0, n_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<support::ServerProcess> haproxy_;
};

TEST_F(BehindHaproxy, TheThrottleCountsTheAddressTheBalancerSaw) {
  Insert("bob@example.com", kPassword);
  std::mt19937 random(7);
  auto random_address = [&] {
    return "203.0." + std::to_string(random() % 256) + "." + std::to_string(random() % 256);
  };
  // A fresh forged address on every attempt gains nothing: the fifth failure is the last.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(WrongLogin("127.0.0.2", random_address()), 401) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WrongLogin("127.0.0.2", random_address()), 429) << i;
  // Nor does a list that ends in a trusted proxy's address.
  EXPECT_EQ(WrongLogin("127.0.0.2", "198.51.100.4, 127.0.0.1"), 429);

  // Writing a victim's address spends the writer's own allowance, not the victim's.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(WrongLogin("127.0.0.3", "127.0.0.4"), 401) << i;
  EXPECT_EQ(WrongLogin("127.0.0.3", "127.0.0.4"), 429);
  EXPECT_EQ(WrongLogin("127.0.0.4", "127.0.0.4"), 401) << "the victim still has its five";
}

}  // namespace
}  // namespace authit
