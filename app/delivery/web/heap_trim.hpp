#pragma once
// Gives the C library's free heap pages back to the system now and then. Under a mixed load
// glibc's heaps (one per thread group) keep what was freed and serve later blocks from ever
// other free places, so the pages the process holds creep up towards the heaps' whole size
// (measured: 50 MB in use, 100 MB of heaps, resident memory rising by 2 to 3 MB a minute
// long after the caches had filled). malloc_trim(0) returns every whole free page of every
// heap; it locks each heap only while it walks that heap's free lists.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brevalo::delivery::web {

// Trims every `period` on a thread of its own until destroyed.
class HeapTrimmer {
 public:
  explicit HeapTrimmer(std::chrono::milliseconds period);
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

 private:
  void Loop();

  std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace brevalo::delivery::web
