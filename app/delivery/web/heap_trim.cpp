/*
 * Runs the trimming thread, whose first trim comes one period after the start; destruction wakes
 * it and waits for it to end.
 */
#include "app/delivery/web/heap_trim.hpp"

#include <malloc.h>

namespace brevalo::delivery::web {

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds period)
    : period_(period), thread_([this] { Loop(); }) {}

HeapTrimmer::~HeapTrimmer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void HeapTrimmer::Loop() {
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, period_, [this] { return stop_; })) {
    // The destructor can set stop_ during a trim; wait_for checks it before sleeping again.
    lock.unlock();
    malloc_trim(0);
    lock.lock();
  }
}

}  // namespace brevalo::delivery::web
