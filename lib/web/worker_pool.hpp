#pragma once
// The handler pool of the non-fiber mode, and the awaitable that runs a handler chain on it.
// Includes Asio/Beast: only lib/web's own .cpp files include it (the compile firewall).
#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/web/asio.hpp"

namespace web {

// The handler pool: a plain queue whose workers, once out of work, keep looking for a short
// while before they sleep. Under load the next request usually arrives within that window, so
// handing a request over costs no thread wake-up, which is the dominant cost of a hop.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;
  explicit WorkerPool(unsigned n);
  ~WorkerPool() { Join(); }
  void Submit(Task t);
  // Runs what was queued, then ends the workers.
  void Join();

 private:
  void Work();

  static constexpr int kSpins = 4000;  // a few tens of microseconds
  static constexpr int kMaxSpinning = 4;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<int> spinning_{0};
  int sleeping_ = 0;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

// Runs fn on the pool and resumes the awaiting coroutine on its own executor afterwards.
template <class Fn>
auto OnPool(WorkerPool& pool, Fn fn) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pool](auto handler, Fn f) {
        auto ex = asio::get_associated_executor(handler);
        pool.Submit([h = std::move(handler), f = std::move(f), ex]() mutable {
          f();
          asio::post(ex, std::move(h));
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace web
