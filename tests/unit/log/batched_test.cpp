// Lines written through BatchedLines by many threads at once: all there, each whole, each
// thread's in its order, and out on their own soon after the last write.
#include "lib/log/batched.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class TempFile {
 public:
  TempFile() : fd_(::mkstemp(path_)) {}
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_);
  }
  int fd() const { return fd_; }
  std::string Read() const {
    std::string out;
    char buf[65536];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  char path_[32] = "/tmp/brevalo-batched-XXXXXX";
  int fd_;
};

TEST(BatchedLines, ManyThreadsLinesWholeAndInOrderPerThread) {
  TempFile f;
  ASSERT_GE(f.fd(), 0);
  constexpr int kThreads = 8;
  constexpr int kLines = 5000;
  {
    // A small threshold, so that buffers go out while others are still being filled.
    logging::BatchedLines out(f.fd(), std::chrono::milliseconds(5), 512);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&out, t] {
        for (int i = 0; i < kLines; ++i)
          out.Write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                    std::string(static_cast<std::size_t>(i % 40), 'x') + "\n");
      });
    }
    for (auto& th : threads) th.join();
  }  // destruction writes out the rest
  std::istringstream in(f.Read());
  std::map<int, int> next;
  std::string line;
  int total = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                        std::string(static_cast<std::size_t>(i % 40), 'x'));
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

TEST(BatchedLines, ALoneLineGoesOutWithoutFlush) {
  TempFile f;
  ASSERT_GE(f.fd(), 0);
  logging::BatchedLines out(f.fd(), std::chrono::milliseconds(20));
  out.Write("one\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (f.Read().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.Read(), "one\n");
  // And again after a quiet spell: the flusher is not a one-shot.
  out.Write("two\n");
  while (f.Read() == "one\n" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.Read(), "one\ntwo\n");
}

}  // namespace
