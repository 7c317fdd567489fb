// Static files through the real server on a loopback port: small files go out from memory,
// large ones with sendfile after the head. Their bytes arrive as on disk, the connection stays
// in step for the requests after them, and an answer that cannot be sent whole ends the
// connection instead of leaving the client with a short body.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "lib/web/web.hpp"
#include "tests/unit/web/client.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using webtest::Client;

// Bytes of every value, so that a shifted or repeated range shows; no two 256-byte blocks
// alike.
std::string Content(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return s;
}

std::string HeaderOf(const std::string& head, const std::string& name) {
  const auto p = head.find("\r\n" + name + ": ");
  if (p == std::string::npos) return {};
  const auto start = p + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

class StaticSocket : public ::testing::Test {
 protected:
  static constexpr auto kWriteTimeout = 2s;

  void SetUp() override {
    root_ = fs::temp_directory_path() / ("web_static_socket_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    web::Settings s;
    s.io_threads = 1;
    s.fibers = true;
    s.read_timeout = 2s;
    s.idle_timeout = kWriteTimeout;  // also the time an answer has to go out
    app_ = std::make_unique<web::App>(s);
    app_->Get("/hello", [](web::Ctx& c) { return c.Send("hi"); });
    app_->Get("/*", web::Static(root_));
    listener_ = std::thread([this] { (void)app_->Listen("127.0.0.1", 0); });
    for (int i = 0; i < 500 && app_->Port() == 0; ++i) std::this_thread::sleep_for(5ms);
    port_ = app_->Port();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    (void)app_->Shutdown(5s);
    listener_.join();
    fs::remove_all(root_);
  }
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(root_ / name, std::ios::binary) << content;
  }

  fs::path root_;
  std::unique_ptr<web::App> app_;
  std::thread listener_;
  int port_ = 0;
};

TEST_F(StaticSocket, FilesAroundTheSizeLimitArriveWholeAndKeepTheConnectionInStep) {
  // 64 KiB is the largest file held in memory; beyond it files are sent from the open file.
  // 4 MiB outgrows the socket's buffers, so sending waits for the client to read.
  const std::size_t sizes[] = {1,          64 * 1024 - 1,  64 * 1024, 64 * 1024 + 1,
                               100 * 1024, 4 * 1024 * 1024};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = std::to_string(size) + ".bin";
    const std::string content = Content(size);
    Write(name, content);
    const std::string get = "GET /" + name + " HTTP/1.1\r\nHost: t\r\n";

    Client c(port_);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send(get + "\r\n"));
    auto first = c.Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(HeaderOf(first->head, "Content-Length"), std::to_string(size));
    EXPECT_EQ(HeaderOf(first->head, "Content-Type"), "application/octet-stream");
    EXPECT_TRUE(first->body == content) << first->body.size() << " bytes";
    const std::string lm = HeaderOf(first->head, "Last-Modified");
    ASSERT_FALSE(lm.empty());

    // On the same connection, all at once: the file again, HEAD, a conditional GET and
    // another route; each answer must start where the one before it ended.
    ASSERT_TRUE(c.Send(get + "\r\n" + "HEAD /" + name + " HTTP/1.1\r\nHost: t\r\n\r\n" + get +
                       "If-Modified-Since: " + lm + "\r\n\r\n" +
                       "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto again = c.Read();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->body == content) << again->body.size() << " bytes";
    auto head = c.Read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(HeaderOf(head->head, "Content-Length"), std::to_string(size));
    auto same = c.Read();
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 304);
    EXPECT_EQ(HeaderOf(same->head, "Content-Length"), "");
    auto hello = c.Read();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->status, 200);
    EXPECT_EQ(hello->body, "hi");
    EXPECT_FALSE(c.ClosedNow());
  }
}

TEST_F(StaticSocket, AnAnswerThatCannotGoOutWholeEndsTheConnection) {
  // The client reads nothing at first and takes little into its buffer, so the server is
  // still sending when the file shrinks or the write timeout passes.
  constexpr std::size_t kSize = 32 * 1024 * 1024;
  const std::string content = Content(kSize);
  struct Case {
    const char* name;
    bool truncate;  // else the client just waits past the write timeout
  };
  const Case cases[] = {{"file truncated while sent", true}, {"client stops reading", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Write("huge.bin", content);
    Client c(port_, 64 * 1024);
    ASSERT_TRUE(c.connected());
    // A second request waits behind the first: it must never be answered after a short body.
    ASSERT_TRUE(
        c.Send("GET /huge.bin HTTP/1.1\r\nHost: t\r\n\r\nGET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::this_thread::sleep_for(300ms);
    if (k.truncate) {
      fs::resize_file(root_ / "huge.bin", kSize / 2);
    } else {
      std::this_thread::sleep_for(kWriteTimeout + 1s);
    }
    auto rest = c.ReadUntilClosed();
    ASSERT_TRUE(rest) << "the server kept the connection open";
    const auto end = rest->find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(HeaderOf(rest->substr(0, end + 4), "Content-Length"), std::to_string(kSize));
    const std::string body = rest->substr(end + 4);
    EXPECT_LT(body.size(), kSize);
    EXPECT_TRUE(body == content.substr(0, body.size())) << body.size() << " bytes";
  }
}

}  // namespace
