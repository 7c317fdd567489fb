// Clients that use the protocol against the server, over raw sockets: trailer fields posing
// as headers, declared body lengths that never arrive, crowds of idle connections from one
// address.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/integration/auth_server_test.hpp"

namespace authit {
namespace {

constexpr const char* kPassword = "OldPassw0rd1";

int StatusOf(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ")) return 0;
  return std::atoi(answer.c_str() + 9);
}

std::string Hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

class Hostile : public AuthServer {
 protected:
  void SetUp() override {}

  // A chunked request whose body is `body` and whose trailer holds `trailer` lines.
  std::string Chunked(const std::string& method, const std::string& path,
                      const std::string& headers, const std::string& body,
                      const std::string& trailer) {
    return method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers +
           "Transfer-Encoding: chunked\r\n\r\n" + Hex(body.size()) + "\r\n" + body + "\r\n0\r\n" +
           trailer + "\r\n";
  }
};

TEST_F(Hostile, TrailerFieldsAreNotHeaders) {
  Boot();
  Insert("bob@example.com", kPassword);
  auto login = Login("bob@example.com", kPassword);
  ASSERT_EQ(login.status, 200);
  const std::string bearer = "Bearer " + CookieOf(login, "access_token");
  const int port = server_->Port();

  // The same token in the head is accepted: the request is otherwise well formed.
  auto answer = support::RawExchange(
      "", port,
      Chunked("GET", "/api/v1/public/auth/me", "Authorization: " + bearer + "\r\n", "x", ""));
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  answer = support::RawExchange(
      "", port,
      Chunked("GET", "/api/v1/public/auth/me", "", "x", "Authorization: " + bearer + "\r\n"));
  EXPECT_EQ(StatusOf(answer), 401) << answer;
  EXPECT_EQ(answer.find("bob@example.com"), std::string::npos);

  // A body's type only in the trailer leaves the body without one.
  const std::string creds =
      R"({"email":"bob@example.com","password":")" + std::string(kPassword) + "\"}";
  answer = support::RawExchange("", port,
                                Chunked("POST", "/api/v1/public/auth/login", "", creds,
                                        "Content-Type: application/json\r\n"));
  EXPECT_EQ(StatusOf(answer), 400) << answer;
  // An Origin of another site only in the trailer is not the request's Origin either way: the
  // head's Origin decides.
  answer = support::RawExchange(
      "", port,
      Chunked("POST", "/api/v1/public/auth/login",
              "Content-Type: application/json\r\nOrigin: https://evil.example\r\n", creds,
              std::string("Origin: ") + kBaseURL + "\r\n"));
  EXPECT_EQ(StatusOf(answer), 403) << answer;
}

// A connection from `from`, or -1; its reads give up after `timeout`.
int Open(const std::string& from, int port, std::chrono::seconds timeout = 10s) {
  const int fd = support::ConnectLoopbackFrom(from, port);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void SendAll(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Whether the server closed fd (end of stream) rather than the read timing out, discarding
// whatever came before.
bool ClosedByServer(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

std::string LoginRequest(const std::string& body, const std::string& extra = "") {
  return "POST /api/v1/public/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
         "application/json\r\nConnection: close\r\n" +
         extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(Hostile, DeclaredLengthsThatNeverArriveHoldNothing) {
  Boot({{"SERVER_MAX_CLIENT_BODY_MEMORY", "2500000"}});
  const int port = server_->Port();
  // The whole default budget (256 MiB) declared by 64 heads that send nothing more.
  std::vector<int> holders;
  for (int i = 0; i < 64; ++i) {
    const int fd = Open("127.0.0.2", port);
    ASSERT_GE(fd, 0);
    SendAll(fd,
            "POST /api/v1/public/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
            "application/json\r\nContent-Length: 4194304\r\n\r\n");
    holders.push_back(fd);
  }
  // The last head has been read once a request on the same address is answered after it.
  EXPECT_EQ(StatusOf(support::RawExchange("127.0.0.2", port,
                                          "GET /health HTTP/1.1\r\nHost: "
                                          "x\r\nConnection: close\r\n\r\n")),
            200);
  const std::string login = R"({"email":"a@example.com","password":"x"})";
  EXPECT_EQ(StatusOf(support::RawExchange("127.0.0.3", port, LoginRequest(login))), 401);

  // Bytes that do arrive count against their address's share: one body held half-sent...
  const int half = Open("127.0.0.4", port);
  ASSERT_GE(half, 0);
  SendAll(half,
          "POST /api/v1/public/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
          "application/json\r\nContent-Length: 2000000\r\n\r\n" +
              std::string(1000000, ' '));
  // ...leaves too little of it for another body of that address, once the server has read
  // the held bytes. Asked with "Expect: 100-continue" and no body: the server answers 503, or
  // 100 Continue while the held bytes are not counted yet. A probe that sent its body would
  // hold it, and the held one could then be the body refused.
  const std::string big = std::string(2000000 - login.size(), ' ') + login;
  const auto probe = [&] {
    const int fd = Open("127.0.0.4", port);
    if (fd < 0) return 0;
    SendAll(fd,
            "POST /api/v1/public/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
            "application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                std::to_string(big.size()) + "\r\n\r\n");
    std::string answer;
    char buf[256];
    ssize_t n;
    while (answer.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
      answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return StatusOf(answer);
  };
  int status = 0;
  for (int i = 0; i < 500 && status != 503; ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    status = probe();
  }
  EXPECT_EQ(status, 503);
  // ...but not for another address.
  const std::string other = support::RawExchange("127.0.0.5", port, LoginRequest(big));
  EXPECT_EQ(StatusOf(other), 401) << other;
  ::close(half);
  for (int fd : holders) ::close(fd);
}

TEST_F(Hostile, OneAddressCannotHoldEveryConnection) {
  Boot({{"SERVER_MAX_CLIENT_CONNECTIONS", "8"}, {"SERVER_HEAD_TIMEOUT", "2s"}});
  const int port = server_->Port();
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // Eight kept-alive connections of one address, each answered once and then idle.
  std::vector<int> kept;
  for (int i = 0; i < 8; ++i) {
    const int fd = Open("127.0.0.2", port);
    ASSERT_GE(fd, 0);
    SendAll(fd, health);
    char buf[4096];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    kept.push_back(fd);
  }
  // A ninth of the same address is closed without an answer (a connection closed a moment
  // ago may still hold its place: tried until the count has caught up)...
  std::string ninth = "answered";
  for (int i = 0; i < 100 && !ninth.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    ninth = support::RawExchange("127.0.0.2", port,
                                 "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  EXPECT_EQ(ninth, "");
  // ...while another address is served.
  EXPECT_EQ(StatusOf(support::RawExchange("127.0.0.3", port,
                                          "GET /health HTTP/1.1\r\nHost: x\r\n"
                                          "Connection: close\r\n\r\n")),
            200);

  // Sockets that never finish a head are closed once the head deadline passes: one that
  // sends nothing, one that stops inside its head.
  const int silent = Open("127.0.0.4", port);
  const int partial = Open("127.0.0.4", port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(partial, 0);
  SendAll(partial, "GET /health HTTP/1.1\r\nHo");
  EXPECT_TRUE(ClosedByServer(silent));
  EXPECT_TRUE(ClosedByServer(partial));
  ::close(silent);
  ::close(partial);
  // The kept-alive ones had sent their heads: still open, and served.
  SendAll(kept[0], "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  char buf[64];
  EXPECT_GT(::recv(kept[0], buf, sizeof buf, 0), 0);
  for (int fd : kept) ::close(fd);
}

// The deadlines a kept-alive connection moves past while it is used never cut it off, and one
// that then stalls inside a head is still closed by the head deadline, long before the
// keep-alive wait's (a minute).
TEST_F(Hostile, AConnectionInUseOutlivesItsDeadlinesAndAStalledOneDoesNot) {
  Boot({{"SERVER_HEAD_TIMEOUT", "1s"}});
  const int port = server_->Port();
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const int used = Open("127.0.0.6", port);
  const int stalled = Open("127.0.0.6", port);
  ASSERT_GE(used, 0);
  ASSERT_GE(stalled, 0);
  SendAll(stalled, health);
  char buf[4096];
  ASSERT_GT(::recv(stalled, buf, sizeof buf, 0), 0);
  // Three head deadlines and more: a request every quarter second, its head in two pieces.
  for (int i = 0; i < 14; ++i) {
    SendAll(used, "GET /health HTTP/1.1\r\n");
    std::this_thread::sleep_for(100ms);
    SendAll(used, "Host: x\r\n\r\n");
    const ssize_t n = ::recv(used, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "cut off after " << i << " answers";
    EXPECT_EQ(StatusOf(std::string(buf, static_cast<std::size_t>(n))), 200);
    std::this_thread::sleep_for(150ms);
    if (i == 6) SendAll(stalled, "GET /hea");  // idle past a head deadline of its own, then this
  }
  EXPECT_TRUE(ClosedByServer(stalled));
  SendAll(used, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_GT(::recv(used, buf, sizeof buf, 0), 0);
  ::close(used);
  ::close(stalled);
}

}  // namespace
}  // namespace authit
