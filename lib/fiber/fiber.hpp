#pragma once
// Stackful fibers for handler code written in the plain blocking style. A fiber runs on the
// thread of the loop that started it and never moves to another thread; when it has to wait
// (a socket, a pool, work handed to a blocking thread) it parks and its loop goes on with other
// work. Code that is not running in a fiber gets the ordinary blocking behaviour from the same
// calls, so libraries built on this work from any thread.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/errors/errors.hpp"

namespace fiber {

// A descriptor that stays registered with a loop's reactor across many waits (a database
// connection's socket), where Loop::WaitFd registers and removes it for every wait.
class Watch {
 public:
  virtual ~Watch() = default;
  // Inside a fiber of the loop that made the watch: as Loop::WaitFd.
  virtual int Wait(int events, int timeout_ms) = 0;
  // False once the loop is gone (the watch waits no more; make a new one on the current loop).
  virtual bool Valid() const { return true; }
};

// What a fiber's loop provides. Implemented by the event loop (the HTTP server's I/O threads).
class Loop {
 public:
  virtual ~Loop() = default;
  // Runs fn on the loop's thread, soon; callable from any thread. (Blocking work goes to the
  // threads of its kind instead; see Run.)
  virtual void Post(std::move_only_function<void()> fn) = 0;
  // Called inside a fiber of this loop: parks it until fd is ready for `events` (kRead and/or
  // kWrite) or timeout_ms passes (negative: no limit). Returns what happened: the ready
  // events, or kTimeout.
  virtual int WaitFd(int fd, int events, int timeout_ms) = 0;
  // A watch of fd for this loop's fibers. Make it on the loop's thread; destroy it from any
  // thread while no wait on it runs, and before fd is closed. This default waits through
  // WaitFd; a loop on a reactor keeps fd registered instead.
  virtual std::unique_ptr<Watch> WatchFd(int fd);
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
// body has returned and the fiber's stack is gone. body must not throw. When no fiber can be
// had (no memory for a stack, or SetMaxLive reached), body runs at once on this thread with
// Refused() true, then on_done; the process never aborts for want of a stack.
void Start(Loop& loop, std::move_only_function<void()> body,
           std::move_only_function<void()> on_done);

// Fibers started and not yet finished, in the whole process. A fiber still parked when its
// loop stops for good (a shutdown past its deadline) is never resumed or unwound, since its
// frames may point into state that is gone; it stays counted here and its memory stays
// reachable, so it is kept rather than leaked.
std::size_t Live();

// True in a fiber.
bool InFiber();

// A pointer that follows the running code through its waits (the log fields of the request
// it serves): each fiber has its own, null when it starts, and code outside fibers has one per
// thread. Work that Run hands to a blocking thread sees its fiber's value while it runs.
// The owner of what it points to clears or restores it before that goes away.
void* Ambient();
void SetAmbient(void* value);
// The loop of the running fiber; null outside fibers.
Loop* CurrentLoop();

// Inside a fiber: parks it, then calls arm with the fiber's resumer once the fiber has left
// its stack (so arm may hand the resumer to another thread at once).
void Park(std::move_only_function<void(Resumer)> arm);

// Something a fiber keeps only while it runs without waiting: a database connection between
// two statements of one request, which would otherwise go back to its pool and be handed over
// (to another fiber, or another thread) in between. release(owner, item) gives it back; it is
// called before the fiber next parks, or when it ends, unless the owner took the item back
// first. A fiber holds one item at most: holding another releases the first.
struct Held {
  void* owner = nullptr;
  void* item = nullptr;
  void (*release)(void* owner, void* item) = nullptr;
};
// False outside a fiber: nothing is held, and the caller must give the item back itself.
bool Hold(Held held);
// The item the running fiber holds for owner, no longer held; null when it holds none.
void* TakeHeld(void* owner);

// ---- blocking work ----
// Work that blocks runs on threads of its own kind, each kind with its own bounded queue, so
// that a flood of one kind (hashing during a login storm) never delays another (mail, calls
// to Google, new database connections).
enum class Kind { kHash, kMail, kHttp, kConnect, kOther };
inline constexpr std::size_t kKinds = 5;
// "hash", "mail", "http", "connect", "other".
std::string_view KindName(Kind kind);

// Threads of a kind and how many items may wait for them (past it work is refused). Takes
// effect for the threads at the kind's first use; the bound at once. 0 keeps the kind's
// default: threads one per core for hashing (16 waiting per thread), two per core for mail and
// outgoing HTTP, 8 for connecting, 2 for the rest; 256 waiting, 64 for the rest.
void Configure(Kind kind, unsigned threads, std::size_t bound);
// Items of a kind waiting for a thread, and items running now.
std::size_t Depth(Kind kind);
// The CPUs this process may run on (its affinity mask), at least 1: what "one per core"
// defaults are counted in.
unsigned Cores();
std::size_t Running(Kind kind);

// The queue of the work's kind is at its bound.
const errors::Error& ErrBusy();  // "server is busy"
// The client the work was for has closed its connection; the work did not run.
const errors::Error& ErrGone();  // "client has gone away"
// The work threw: "blocking work failed: <what>" (or this alone for a non-standard exception).
const errors::Error& ErrWorkFailed();  // "blocking work failed"

// The work did not run: its queue was full (ErrBusy) or its client had gone (ErrGone). Such an
// error is passed on unchanged, so that the framework answers it (503, or a closed connection).
bool DidNotRun(const errors::Error& err);

// Queues fn on a thread of `kind` and returns without waiting for it (housekeeping that must
// not hold up an I/O thread); false, and fn dropped, when the kind's queue is full.
bool Detach(Kind kind, std::move_only_function<void()> fn);

// Ties the running fiber to the client on socket fd: work of the kinds whose only use is the
// answer (hashing, outgoing calls) is dropped before it runs when that client has gone.
void WatchPeer(int fd);

// At most this many fibers at once (0, the default: no limit besides memory). Past it, and
// whenever a stack cannot be mapped, Start runs the body refused (see Refused).
void SetMaxLive(std::size_t n);
// True while a body that could not get a fiber runs (right on the loop's thread): it must
// answer at once, without blocking, e.g. with 503. Blocking work there fails with ErrBusy.
bool Refused();

namespace detail {
// Called on a thread of the kind with null to run the work, or with the reason it was dropped.
using Item = std::move_only_function<void(const errors::Error* dropped)>;
// The running fiber's client socket (see WatchPeer), or -1.
int CurrentPeer();
// Queues item for the fiber whose client is on socket peer; false when the queue is full.
bool Submit(Kind kind, int peer, Item item);

template <class R>
using Outcome = std::conditional_t<std::is_void_v<R>, errors::Status, errors::Result<R>>;

// Runs f here, turning an exception into ErrWorkFailed.
template <class F>
Outcome<std::invoke_result_t<F&>> Invoke(F& f) {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return errors::Ok();
    } else {
      return f();
    }
  } catch (const std::exception& e) {
    return errors::Fail(errors::Wrap(ErrWorkFailed().Text(), errors::Error::New(e.what())));
  } catch (...) {
    return errors::Fail(ErrWorkFailed());
  }
}
}  // namespace detail

// Runs f where it may block: in a fiber, on a thread of `kind` while the fiber is parked;
// elsewhere, right here. Its value, or ErrBusy (queue full, or a refused body), ErrGone (the
// client left first), ErrWorkFailed (f threw).
template <class F>
detail::Outcome<std::invoke_result_t<F&>> Run(Kind kind, F&& f) {
  using Out = detail::Outcome<std::invoke_result_t<F&>>;
  if (Refused()) return errors::Fail(ErrBusy());
  if (!CurrentLoop()) return detail::Invoke(f);
  std::optional<Out> out;
  const int peer = detail::CurrentPeer();
  // Alive while the fiber waits for the work below.
  void* const ambient = Ambient();
  Park([&](Resumer r) {
    // The fiber resumes only after this function has returned: r posts to this thread.
    const bool queued =
        detail::Submit(kind, peer, [&f, &out, r, ambient](const errors::Error* dropped) mutable {
          if (dropped) {
            out.emplace(errors::Fail(*dropped));
          } else {
            void* const before = Ambient();
            SetAmbient(ambient);
            out.emplace(detail::Invoke(f));
            SetAmbient(before);
          }
          r();
        });
    if (!queued) {
      out.emplace(errors::Fail(ErrBusy()));
      r();
    }
  });
  return std::move(*out);
}

// Run for work that itself returns a Result or Status: one level of result, not two.
template <class F>
std::invoke_result_t<F&> RunFlat(Kind kind, F&& f) {
  auto out = Run(kind, f);
  if (!out) return errors::Fail(out.error());
  return std::move(*out);
}

// What Blocking throws when the work did not give a value; the recovery layer answers it.
class Failure : public std::exception {
 public:
  explicit Failure(errors::Error err) : err_(std::move(err)) {}
  const errors::Error& Error() const { return err_; }
  const char* what() const noexcept override { return err_.Text().c_str(); }

 private:
  errors::Error err_;
};

// Run for callers written against a plain value: a failure is thrown as Failure.
template <class F>
std::invoke_result_t<F&> Blocking(Kind kind, F&& f) {
  auto out = Run(kind, f);
  if (!out) throw Failure(out.error());
  if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) return std::move(*out);
}
template <class F>
std::invoke_result_t<F&> Blocking(F&& f) {
  return Blocking(Kind::kOther, std::forward<F>(f));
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
