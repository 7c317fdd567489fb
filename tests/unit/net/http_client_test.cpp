// The HTTP client against a one-connection HTTP server on loopback, run in a thread.
#include "lib/net/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Accepts one connection, reads one request and answers with `reply`; with an empty
// reply it reads and then stays silent until the client gives up.
class OneShotServer {
 public:
  // The socket is already listening when the constructor returns, so a client may connect before
  // Serve reaches accept; the kernel queues the connection.
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed fields leave the port at 0, which asks the kernel for a free one, so parallel test
    // runs don't compete for a fixed port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    listen(fd_, 4);
    // Reads back the port the kernel chose; Url needs it.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because Serve uses fd_ and reply_ from its own thread.
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotServer() {
    // The join comes before close, so Serve never works on a closed descriptor; destroying a
    // thread that is still joinable would also end the process.
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;

  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The raw request received (waits for the server thread).
  std::string Request() {
    // Joining is what makes request_ readable without a lock. Call this after the client call has
    // returned, or it blocks until Serve finishes or its waits run out. A second call just returns
    // the stored text.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // Bounded waits everywhere, so a broken client cannot hang the test run.
  bool Readable(int fd, int ms) {
    // poll gives 1 when the descriptor is ready, 0 on timeout and -1 on error. A peer that hung up
    // also counts as ready; the following read then returns 0.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  void Serve() {
    if (!Readable(fd_, 5000)) return;
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // A request may arrive in several pieces, so reading goes on until headers and body are
    // complete. The limit applies to each silent gap, not to the whole request.
    while (Readable(c, 5000)) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
      const auto end = request_.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // The match is case-sensitive, and 16 is the length of the searched text including its
      // space; stoul stops at the line's '\r'. Without the header, as in a plain GET, the body
      // length is 0.
      const auto cl = request_.find("Content-Length: ");
      const size_t body = cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16));
      // The 4 covers the blank-line marker itself: with the marker at offset 120 and a body of 30
      // bytes, the request is complete at 154.
      if (request_.size() >= end + 4 + body) break;
    }
    if (reply_.empty()) {
      Readable(c, 5000);  // silent until the client closes
    } else {
      (void)!write(c, reply_.data(), reply_.size());
    }
    close(c);
  }

  std::string reply_;
  // Written by the server thread and read by the test only after the join in Request.
  std::string request_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The body is exactly 11 bytes, matching Content-Length. The extra spaces around abc check that
// header values are trimmed.
const std::string kJsonReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Trace:  abc \r\n"
    "Content-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";

TEST(HttpClient, PostFormSendsEncodedBody) {
  OneShotServer server(kJsonReply);
  // The code value mixes characters that would break a form body if sent raw: a slash, a space,
  // '&', '=', '+' and a non-ASCII letter.
  const net::Fields form = {{"grant_type", "authorization_code"},
                            {"code", "4/0A b&c=d+é"},
                            {"redirect_uri", "http://localhost:3000/cb?x=1"}};
  auto resp = net::PostForm(server.Url("/token"), form, {{"Accept", "application/json"}}, 5s);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "{\"ok\":true}");
  EXPECT_NE(std::find(resp->headers.begin(), resp->headers.end(),
                      std::pair<std::string, std::string>{"X-Trace", "abc"}),
            resp->headers.end());

  const std::string req = server.Request();
  EXPECT_TRUE(req.starts_with("POST /token HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nAccept: application/json\r\n"), std::string::npos);
  // A space becomes %20 rather than '+', a literal '+' becomes %2B, and é is encoded as its two
  // UTF-8 bytes, %C3%A9. Fields keep the order they were given in.
  const std::string body =
      "grant_type=authorization_code&code=4%2F0A%20b%26c%3Dd%2B%C3%A9"
      "&redirect_uri=http%3A%2F%2Flocalhost%3A3000%2Fcb%3Fx%3D1";
  EXPECT_TRUE(req.ends_with("\r\n\r\n" + body)) << req;
}

TEST(HttpClient, GetSendsBearerAndReturnsErrorStatusesAsResponses) {
  // An HTTP error status still yields a response value, body included; the error side is for
  // exchanges that failed.
  OneShotServer server("HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\nnope");
  auto resp =
      net::Get(server.Url("/oauth2/v2/userinfo"), {{"Authorization", "Bearer ya29.tok"}}, 5s);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 401);
  EXPECT_EQ(resp->body, "nope");
  const std::string req = server.Request();
  EXPECT_TRUE(req.starts_with("GET /oauth2/v2/userinfo HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("\r\nAuthorization: Bearer ya29.tok\r\n"), std::string::npos) << req;
}

TEST(HttpClient, RedirectIsReturnedNotFollowed) {
  // The target is a port where no listener is expected, so a client that followed the redirect
  // would fail to connect instead of returning 302.
  OneShotServer server(
      "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n");
  auto resp = net::Get(server.Url("/"), {}, 5s);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 302);
}

TEST(HttpClient, Failures) {
  {
    SCOPED_TRACE("silent server");
    OneShotServer server("");
    // The client's 1s limit is shorter than the server's 5s waits, so it is the client that gives
    // up. Its close then wakes Serve, and the destructor's join returns quickly.
    auto resp = net::Get(server.Url("/"), {}, 1s);
    ASSERT_FALSE(resp.has_value());
    EXPECT_NE(resp.error().Text().find("Timeout was reached"), std::string::npos)
        << resp.error().Text();
  }
  {
    SCOPED_TRACE("nothing listening");
    auto resp = net::Get("http://127.0.0.1:1/", {}, 1s);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().Text().starts_with("net: Couldn't connect to server"))
        << resp.error().Text();
  }
  {
    SCOPED_TRACE("scheme other than http(s)");
    auto resp = net::Get("file:///etc/passwd", {}, 1s);
    ASSERT_FALSE(resp.has_value());
  }
  {
    SCOPED_TRACE("line break in a header value");
    // Nothing is expected to listen on this port, so getting the header message rather than a
    // connection error shows that the field itself was refused.
    auto resp = net::Get("http://127.0.0.1:1/", {{"Authorization", "Bearer x\r\nX-Evil: 1"}}, 1s);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Text(), "net: invalid header field");
  }
}

}  // namespace
