// The server's bounds as the binary takes them from its settings: the body memory budget, the
// connection cap and the listening port's range.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/support/support.hpp"

using namespace std::chrono_literals;

namespace {

using support::ServerProcess;

// Sends raw bytes and reads until the server closes the connection.
std::string Exchange(int port, const std::string& request) {
  int fd = support::ConnectLoopback(port);
  if (fd < 0) return "";
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(ServerLimits, BodyBudgetAndConnectionCapFromTheSettings) {
  ServerProcess::Options opts;
  opts.workdir = support::FreshDir("brevalo-limits");
  opts.env["SERVER_MAX_BODY_MEMORY"] = "1000000";
  opts.env["SERVER_MAX_CONNECTIONS"] = "1";
  auto srv = ServerProcess::Start(opts);
  ASSERT_TRUE(srv) << srv.error().Text();

  // The one connection allowed may still be the harness's readiness probe for a moment: a
  // connection closed without an answer is tried again.
  std::string answer;
  for (int i = 0; i < 50 && answer.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    answer = Exchange((*srv)->Port(),
                      "POST /api/v1/public/auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: "
                      "application/json\r\nContent-Length: 2000000\r\n\r\n{\"email\":\"" +
                          std::string(100, 'a'));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(answer.ends_with(R"({"error":"Service Unavailable"})")) << answer;

  // With one connection held open, the next is closed without an answer. The held one must
  // be the connection the server counts: one that was answered on it and kept alive (a
  // connection closed a moment ago may still hold the slot, and the held one be refused).
  int held = -1;
  for (int i = 0; i < 100 && held < 0; ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    held = support::ConnectLoopback((*srv)->Port());
    if (held < 0) continue;
    timeval tv{10, 0};
    ::setsockopt(held, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string probe = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
    (void)::send(held, probe.data(), probe.size(), MSG_NOSIGNAL);
    char buf[4096];
    if (::recv(held, buf, sizeof buf, 0) <= 0) {
      ::close(held);
      held = -1;
    }
  }
  ASSERT_GE(held, 0);
  std::string refused =
      Exchange((*srv)->Port(), "GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(refused, "");
  ::close(held);
  EXPECT_TRUE((*srv)->Running());
}

TEST(ServerLimits, PortOutOfRangeIsRefusedWithAClearError) {
  ServerProcess::Options opts;
  opts.workdir = support::FreshDir("brevalo-limits-port");
  opts.env["SERVER_PORT"] = "4294990323";  // 2^32 + 23027
  opts.wait_ready = false;
  auto srv = ServerProcess::Start(opts);
  ASSERT_TRUE(srv) << srv.error().Text();
  EXPECT_TRUE(
      (*srv)->WaitForStderr("Server stopped: listen tcp: address 4294990323: invalid port", 15s))
      << (*srv)->Stderr();
}

}  // namespace
