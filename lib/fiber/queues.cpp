// The bounded queues of blocking work: one set of threads and one queue per kind, started at
// the kind's first use. Fibers reach them through Run (fiber.hpp); the fibers themselves, their
// stacks and park/resume are in fiber.cpp.
#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "lib/fiber/fiber.hpp"

namespace fiber {

const errors::Error& ErrBusy() {
  static const errors::Error e = errors::Error::New("server is busy");
  return e;
}

const errors::Error& ErrGone() {
  static const errors::Error e = errors::Error::New("client has gone away");
  return e;
}

const errors::Error& ErrWorkFailed() {
  static const errors::Error e = errors::Error::New("blocking work failed");
  return e;
}

bool DidNotRun(const errors::Error& err) {
  return errors::Is(err, ErrBusy()) || errors::Is(err, ErrGone());
}

unsigned Cores() {
  // The CPUs this process may run on (a container's or taskset's share), not all the machine's.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

struct Queued {
  detail::Item item;
  int peer = -1;
};

// One kind's threads and queue. The threads start at the kind's first use and live as long as
// the process: they are never joined, so nothing here is ever destroyed.
struct WorkQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Queued> items;
  unsigned threads = 0;
  unsigned started = 0;
  std::size_t bound = 0;
  std::size_t bound_per_thread = 0;  // the default bound per thread, or 0 for a fixed one
  std::size_t default_bound = 0;
  bool drop_when_gone = false;
  std::atomic<std::size_t> depth{0};
  std::atomic<std::size_t> running{0};

  void Work() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return !items.empty(); });
      Queued q = std::move(items.front());
      items.pop_front();
      depth.store(items.size(), std::memory_order_relaxed);
      running.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      const bool drop = drop_when_gone && PeerGone(q.peer);
      q.item(drop ? &ErrGone() : nullptr);
      q.item = nullptr;
      running.fetch_sub(1, std::memory_order_relaxed);
      lock.lock();
    }
  }

  // The peer has closed its side or the socket is broken. A client that only half-closed
  // after its request counts as gone too, as most servers treat it.
  static bool PeerGone(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
};

std::array<WorkQueue, kKinds>& Queues() {
  static auto* q = [] {
    auto* a = new std::array<WorkQueue, kKinds>;
    // Defaults: hashing is processor-bound, one thread per core and about a second of work
    // waiting; the others mostly wait on the network.
    auto set = [&](Kind k, unsigned threads, std::size_t bound, bool drop) {
      WorkQueue& w = (*a)[static_cast<std::size_t>(k)];
      w.threads = threads;
      w.bound = w.default_bound = bound;
      w.drop_when_gone = drop;
    };
    set(Kind::kHash, Cores(), 16 * Cores(), true);
    (*a)[static_cast<std::size_t>(Kind::kHash)].bound_per_thread = 16;
    set(Kind::kMail, 2 * Cores(), 256,
        false);  // follow-up of a write: sent even if the client left
    set(Kind::kHttp, 2 * Cores(), 256, true);
    set(Kind::kConnect, 8, 256, false);  // a new connection serves the pool, not one client
    set(Kind::kOther, 2, 64, false);
    return a;
  }();
  return *q;
}

WorkQueue& QueueOf(Kind kind) { return Queues()[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kHash:
      return "hash";
    case Kind::kMail:
      return "mail";
    case Kind::kHttp:
      return "http";
    case Kind::kConnect:
      return "connect";
    case Kind::kOther:
      return "other";
  }
  return "other";
}

void Configure(Kind kind, unsigned threads, std::size_t bound) {
  WorkQueue& w = QueueOf(kind);
  std::lock_guard lock(w.mu);
  if (threads > 0) w.threads = threads;
  if (bound > 0) {
    w.bound = bound;
  } else {
    w.bound = w.bound_per_thread ? w.bound_per_thread * w.threads : w.default_bound;
  }
}

std::size_t Depth(Kind kind) { return QueueOf(kind).depth.load(std::memory_order_relaxed); }

std::size_t Running(Kind kind) { return QueueOf(kind).running.load(std::memory_order_relaxed); }

bool Detach(Kind kind, std::move_only_function<void()> fn) {
  return detail::Submit(kind, -1, [fn = std::move(fn)](const errors::Error* dropped) mutable {
    if (!dropped) fn();
  });
}

bool detail::Submit(Kind kind, int peer, Item item) {
  WorkQueue& w = QueueOf(kind);
  {
    std::lock_guard lock(w.mu);
    // At most `threads` items run and `bound` wait; an item queued for an idle thread that
    // has not yet taken it counts as running.
    const std::size_t taken = w.running.load(std::memory_order_relaxed) + w.items.size();
    if (taken >= w.threads + w.bound) return false;
    while (w.started < w.threads) {
      ++w.started;
      std::thread([&w] { w.Work(); }).detach();
    }
    w.items.push_back(Queued{std::move(item), peer});
    w.depth.store(w.items.size(), std::memory_order_relaxed);
  }
  w.cv.notify_one();
  return true;
}

}  // namespace fiber
