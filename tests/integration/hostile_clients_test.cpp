// Clients that use the protocol against the server, over raw sockets: trailer fields posing
// as headers, declared body lengths that never arrive, crowds of idle connections from one
// address.
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
}  // namespace authit
