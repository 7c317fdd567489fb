// The handler pool: see worker_pool.hpp.
#include "lib/web/worker_pool.hpp"

#include <algorithm>

namespace web {

WorkerPool::WorkerPool(unsigned n) {
  for (unsigned i = 0; i < std::max(1u, n); ++i) threads_.emplace_back([this] { Work(); });
}

void WorkerPool::Submit(Task t) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(t));
    pending_.store(queue_.size(), std::memory_order_release);
    wake = sleeping_ > 0 && spinning_.load(std::memory_order_acquire) == 0;
  }
  if (wake) cv_.notify_one();
}

void WorkerPool::Join() {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Task t = std::move(queue_.front());
      queue_.pop_front();
      pending_.store(queue_.size(), std::memory_order_release);
      lock.unlock();
      t();
      t = nullptr;
      lock.lock();
      continue;
    }
    if (done_) return;
    // Out of work: a few workers look again for a little while before sleeping; the rest
    // sleep at once, so that a large pool (for handlers waiting on the database) costs no
    // processor time while idle.
    if (spinning_.load(std::memory_order_acquire) >= kMaxSpinning) {
      ++sleeping_;
      cv_.wait(lock, [this] { return !queue_.empty() || done_; });
      --sleeping_;
      continue;
    }
    spinning_.fetch_add(1, std::memory_order_acq_rel);
    lock.unlock();
    bool found = false;
    for (int i = 0; i < kSpins && !found; ++i) {
      found = pending_.load(std::memory_order_acquire) > 0;
      if (!found) __builtin_ia32_pause();
    }
    lock.lock();
    spinning_.fetch_sub(1, std::memory_order_acq_rel);
    if (found || !queue_.empty() || done_) continue;
    ++sleeping_;
    cv_.wait(lock, [this] { return !queue_.empty() || done_; });
    --sleeping_;
  }
}

}  // namespace web
