#pragma once
// Lines that many threads write to one descriptor at a high rate (the access log), without
// the threads taking turns for it: every line would otherwise be one write(2), and the
// kernel serialises writes to one open file, so busy threads queued up there.
//
// Each thread collects its lines in a buffer of its own. A buffer goes out in one write when
// it holds flush_bytes, or at the latest `delay` after its first line (a thread of the
// writer's own sees to that), or at Flush() and destruction. A thread's lines keep their
// order; lines of different threads interleave by whole buffers, so no line is ever cut.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace logging {

class BatchedLines {
 public:
  explicit BatchedLines(int fd, std::chrono::milliseconds delay = std::chrono::milliseconds(50),
                        std::size_t flush_bytes = 32 * 1024);
  ~BatchedLines();  // writes out what is left
  BatchedLines(const BatchedLines&) = delete;
  BatchedLines& operator=(const BatchedLines&) = delete;

  // line: one or more whole lines, each ending in a line feed.
  void Write(std::string_view line);
  // Writes out every thread's buffer now.
  void Flush();

 private:
  struct Buffer {
    std::mutex mu;
    std::string bytes;
  };
  Buffer& Mine();
  void WriteOut(Buffer& b) const;  // with b.mu held
  void Run();

  const int fd_;
  const std::chrono::milliseconds delay_;
  const std::size_t flush_bytes_;
  const std::uint64_t id_;  // tells this writer's buffers in a thread's list from another's

  std::mutex mu_;  // buffers_, pending_, stop_
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Buffer>> buffers_;
  bool pending_ = false;  // a buffer got its first line since the last round
  bool stop_ = false;
  std::thread flusher_;
};

// The process's standard output, batched: for lines written at the request rate (the access
// log, and lines handlers print), so that each thread's lines keep their order among them.
// Written out at exit too (std::exit and a return from main).
BatchedLines& StandardOutput();

}  // namespace logging
