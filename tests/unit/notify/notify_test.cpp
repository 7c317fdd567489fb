// The notices reach a datagram socket named by NOTIFY_SOCKET, and nothing is sent without it.
#include "lib/notify/notify.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// A listening notify socket under the temporary directory, NOTIFY_SOCKET pointing at it.
class NotifySocket : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() /
             ("notify-test-" + std::to_string(::getpid()) + ".sock"))
                .string();
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path_.size(), sizeof addr.sun_path);
    path_.copy(addr.sun_path, path_.size());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The next datagram, or "" when none came within the timeout.
  std::string Next() {
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // True when a datagram is waiting.
  bool Pending() {
    char b;
    return ::recv(fd_, &b, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }

  std::string path_;
  int fd_ = -1;
};

TEST_F(NotifySocket, SendsEachNoticeAsOneDatagram) {
  EXPECT_TRUE(notify::Enabled());
  notify::Ready();
  EXPECT_EQ(Next(), "READY=1");
  notify::Status("Server stopped: listen\ntcp");
  EXPECT_EQ(Next(), "STATUS=Server stopped: listen tcp");
  notify::Stopping();
  EXPECT_EQ(Next(), "STOPPING=1");
}

TEST_F(NotifySocket, SendsNothingWithoutNotifySocket) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(notify::Enabled());
  notify::Ready();
  notify::Stopping();
  EXPECT_FALSE(Pending());
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_FALSE(notify::Enabled());
  notify::Ready();
  EXPECT_FALSE(Pending());
}

}  // namespace
