// The request hooks around every handler: the access-log line and recovery from an exception.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/delivery/web/init.hpp"
#include "lib/fiber/fiber.hpp"
#include "tests/support/portal.hpp"

namespace {

TEST(AccessLog, LineLayoutByteForByte) {
  const std::string ok = server::FormatAccessLine("12:34:56", 200, std::chrono::microseconds(1234),
                                                  "127.0.0.1", "GET", "/health", 15, nullptr);
  EXPECT_EQ(ok,
            "12:34:56 |\x1b[92m 200 \x1b[0m|       1.234ms |       127.0.0.1 |\x1b[96m GET     "
            "\x1b[0m| /health         \n");
  const auto err = errors::Error::Http(405, "Method Not Allowed");
  const std::string bad = server::FormatAccessLine("01:02:03", 405, std::chrono::nanoseconds(850),
                                                   "10.0.0.1", "POST", "/x", 20, &err);
  EXPECT_EQ(bad,
            "01:02:03 |\x1b[93m 405 \x1b[0m|         850ns |        10.0.0.1 |\x1b[92m POST    "
            "\x1b[0m| /x                   \x1b[91m | Method Not Allowed\x1b[0m\n");
  const std::string other = server::FormatAccessLine("01:02:03", 500, std::chrono::seconds(2),
                                                     "::1", "BREW", "/", 15, nullptr);
  EXPECT_NE(other.find("|\x1b[91m 500 \x1b[0m|"), std::string::npos);
  EXPECT_NE(other.find("|\x1b[0m BREW    \x1b[0m|"), std::string::npos);
  // Whatever a client put into the path or an error text stays on this one line.
  const auto forged = errors::Error::New("Duplicate entry 'a\nFORGED'");
  const std::string escaped = server::FormatAccessLine("01:02:03", 500, std::chrono::seconds(1),
                                                       "::1", "GET", "/a\r\nB\x1b", 1, &forged);
  EXPECT_NE(escaped.find("| /a\\r\\nB\\x1b \x1b[91m | Duplicate entry 'a\\nFORGED'\x1b[0m\n"),
            std::string::npos)
      << escaped;
  EXPECT_EQ(escaped.find('\n'), escaped.size() - 1);
}

}  // namespace

namespace {

// Runs one request through recovery + the access log + a handler that throws, the log into a file.
TEST(Recovery, EscapingExceptionBecomes500WithItsTextAndNoAccessLine) {
  char path[] = "/tmp/brevalo-recovery-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  logging::BatchedLines log(fd);
  web::Settings settings;
  settings.error_handler = server::CustomErrorHandler;
  auto logged_app = server::InstallRequestHooks(settings, log);
  web::App app(settings);
  *logged_app = &app;
  app.Use(server::RecoveryMiddleware());
  app.Get("/boom", [](web::Ctx&) -> errors::Status { throw std::runtime_error("boom <now>"); });
  app.Get("/fine", [](web::Ctx& ctx) -> errors::Status { return ctx.Send("ok"); });

  auto boom = app.Test("GET", "/boom");
  auto fine = app.Test("GET", "/fine");
  log.Flush();
  std::string out(4096, '\0');
  out.resize(static_cast<size_t>(::pread(fd, out.data(), out.size(), 0)));
  ::close(fd);
  ::unlink(path);

  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, R"({"error":"boom \u003cnow\u003e"})");
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(out.find("/boom"), std::string::npos) << out;
  EXPECT_NE(out.find("/fine"), std::string::npos) << out;
}

// The hook fills one buffer per thread: requests in a row on one thread, a long one among them
// (its buffer is let go afterwards), each write exactly their own line, in order.
TEST(AccessLog, RequestsInARowOnOneThreadEachWriteTheirOwnLine) {
  char path[] = "/tmp/brevalo-access-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  logging::BatchedLines log(fd);
  web::Settings settings;
  auto logged_app = server::InstallRequestHooks(settings, log);
  web::App app(settings);
  *logged_app = &app;
  app.Get("/a", [](web::Ctx& ctx) -> errors::Status { return ctx.Send("a"); });
  app.Get("/bb", [](web::Ctx& ctx) -> errors::Status { return ctx.Send("bb"); });
  const std::string long_path = "/" + std::string(6000, 'l');
  const std::string targets[] = {"/a", "/bb", long_path, "/a", "/bb"};
  for (const std::string& t : targets) app.Test("GET", t);
  log.Flush();
  std::string out(64 * 1024, '\0');
  out.resize(static_cast<size_t>(::pread(fd, out.data(), out.size(), 0)));
  ::close(fd);
  ::unlink(path);

  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << out;
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), std::size(targets)) << out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find(" |\x1b["), 8u) << lines[i];
    const std::size_t at = lines[i].find("| " + targets[i] + " ");
    EXPECT_NE(at, std::string::npos) << i << ": " << lines[i].substr(0, 200);
    EXPECT_EQ(lines[i].find("| /", at + 1), std::string::npos) << i << ": " << lines[i];
  }
}

// A fiber loop on the test's own thread: what it is given runs when Drain is called.
class InlineLoop final : public fiber::Loop {
 public:
  void Post(std::move_only_function<void()> fn) override { queue_.push_back(std::move(fn)); }
  int WaitFd(int, int, int) override { return fiber::kTimeout; }
  void Drain() {
    while (!queue_.empty()) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      fn();
    }
  }

 private:
  std::deque<std::move_only_function<void()>> queue_;
};

// A request that could get no fiber is answered 503 by the recovery layer at once, and that
// answer, made before the security and CORS layers ran, carries their headers all the same.
TEST(Recovery, ARequestWithoutAFiberGets503WithEveryAnswersHeaders) {
  brevalo::config::Config cfg;
  cfg.App.Environment = "production";
  web::Settings settings;
  settings.error_handler = server::AnsweringErrors(cfg);
  web::App app(settings);
  app.Use(server::RecoveryMiddleware());
  app.Get("/x", [](web::Ctx& ctx) -> errors::Status { return ctx.Send("ran"); });

  InlineLoop loop;
  fiber::SetMaxLive(1);
  fiber::Event hold;
  web::App::TestResponse refused;
  fiber::Start(
      loop, [&] { hold.Wait(); }, [] {});
  fiber::Start(
      loop, [&] { refused = app.Test("GET", "/x"); }, [] {});
  hold.Set();
  loop.Drain();
  fiber::SetMaxLive(0);

  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"error.err_server_busy"})");
  const std::pair<const char*, const char*> expected[] = {
      {"Retry-After", "1"},
      {"X-Error-Code", "error.err_server_busy"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "strict-origin-when-cross-origin"},
      {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Expose-Headers", "X-Error-Code, Retry-After"},
  };
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(refused.Header(name), value);
  }
  EXPECT_EQ(app.Test("GET", "/x").body, "ran");
}

}  // namespace
