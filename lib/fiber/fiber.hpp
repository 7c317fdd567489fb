#pragma once
// Stackful fibers for handler code written in the plain blocking style. A fiber runs on the
// thread of the loop that started it and never moves to another thread; when it has to wait
// (a socket, a pool, work handed to a blocking thread) it parks and its loop goes on with other
// work. Code that is not running in a fiber gets the ordinary blocking behaviour from the same
// calls, so libraries built on this work from any thread.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace fiber {

// What a fiber's loop provides. Implemented by the event loop (the HTTP server's I/O threads).
class Loop {
 public:
  virtual ~Loop() = default;
  // Runs fn on the loop's thread, soon; callable from any thread.
  virtual void Post(std::move_only_function<void()> fn) = 0;
  // Runs fn on a thread where blocking is allowed; callable from the loop's thread.
  virtual void Offload(std::move_only_function<void()> fn) = 0;
  // Called inside a fiber of this loop: parks it until fd is ready for `events` (kRead and/or
  // kWrite) or timeout_ms passes (negative: no limit). Returns what happened: the ready
  // events, or kTimeout.
  virtual int WaitFd(int fd, int events, int timeout_ms) = 0;
};

inline constexpr int kRead = 1;
inline constexpr int kWrite = 2;
inline constexpr int kTimeout = 4;

class Fiber;

// Schedules a parked fiber to continue on its loop's thread. Call it exactly once, from any
// thread.
class Resumer {
 public:
  Resumer() = default;
  explicit Resumer(Fiber* f) : fiber_(f) {}
  void operator()();
  explicit operator bool() const { return fiber_ != nullptr; }

 private:
  Fiber* fiber_ = nullptr;
};

// Starts body as a fiber on the calling thread, which must be loop's thread and not inside a
// fiber. It runs at once until it first parks or ends; on_done runs on the loop's thread after
// body has returned and the fiber's stack is gone. body must not throw.
void Start(Loop& loop, std::move_only_function<void()> body,
           std::move_only_function<void()> on_done);

// Fibers started and not yet finished, in the whole process. A fiber still parked when its
// loop stops for good (a shutdown past its deadline) is never resumed or unwound, since its
// frames may point into state that is gone; it stays counted here and its memory stays
// reachable, so it is kept rather than leaked.
std::size_t Live();

// True in a fiber.
bool InFiber();
// The loop of the running fiber; null outside fibers.
Loop* CurrentLoop();

// Inside a fiber: parks it, then calls arm with the fiber's resumer once the fiber has left
// its stack (so arm may hand the resumer to another thread at once).
void Park(std::move_only_function<void(Resumer)> arm);

// Runs f where it may block: in a fiber, on the loop's blocking threads while the fiber is
// parked; elsewhere, right here.
template <class F>
std::invoke_result_t<F&> Blocking(F&& f) {
  using R = std::invoke_result_t<F&>;
  Loop* loop = CurrentLoop();
  if (!loop) return f();
  if constexpr (std::is_void_v<R>) {
    Park([&](Resumer r) {
      loop->Offload([&f, r]() mutable {
        f();
        r();
      });
    });
  } else {
    std::optional<R> out;
    Park([&](Resumer r) {
      loop->Offload([&f, &out, r]() mutable {
        out.emplace(f());
        r();
      });
    });
    return std::move(*out);
  }
}

// A one-shot signal that one waiter waits for: a fiber parks, a thread blocks.
class Event {
 public:
  // Until Set has been called.
  void Wait();
  // From any thread. The waiter may destroy the event as soon as it has woken.
  void Set();

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // for a blocked thread
  Resumer resumer_;             // a parked fiber's
  bool set_ = false;
};

}  // namespace fiber
