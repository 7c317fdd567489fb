#include "lib/fiber/fiber.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/context/fiber.hpp>
#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define BREVALO_ASAN_FIBERS 1
#endif

namespace fiber {

namespace ctx = boost::context;

namespace {

// Room for a handler chain; only the pages a fiber touches cost memory.
constexpr std::size_t kStackSize = 512 * 1024;
// Stacks kept per thread for the next fibers, so that a request maps no memory.
constexpr std::size_t kCachedStacks = 32;

std::size_t PageSize() {
  static const std::size_t n = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return n;
}

// mmap'd stacks with a guard page below them: an overflow faults instead of overwriting.
struct StackCache {
  std::vector<void*> free;
  ~StackCache() {
    for (void* p : free) munmap(p, kStackSize + PageSize());
  }
};
thread_local StackCache t_stacks;

struct StackAllocator {
  // Nothing when no stack can be mapped (the kernel's map count or memory is exhausted).
  static std::optional<ctx::stack_context> TryAllocate() {
    void* base = nullptr;
    if (!t_stacks.free.empty()) {
      base = t_stacks.free.back();
      t_stacks.free.pop_back();
    } else {
      base = mmap(nullptr, kStackSize + PageSize(), PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (base == MAP_FAILED) return std::nullopt;
      if (mprotect(base, PageSize(), PROT_NONE) != 0) {
        munmap(base, kStackSize + PageSize());
        return std::nullopt;
      }
    }
    ctx::stack_context sc;
    sc.size = kStackSize;
    sc.sp = static_cast<char*>(base) + PageSize() + kStackSize;
    return sc;
  }
  void deallocate(ctx::stack_context& sc) noexcept {
    void* base = static_cast<char*>(sc.sp) - sc.size - PageSize();
    if (t_stacks.free.size() < kCachedStacks) {
      t_stacks.free.push_back(base);
    } else {
      munmap(base, kStackSize + PageSize());
    }
  }
};

// Every unfinished fiber is on a list, so that one left parked for good is still reachable.
// The lists are per thread that starts fibers (so that I/O threads starting a fiber per
// request do not take turns for one lock), and every list stays reachable from the registry
// after its thread ends.
struct FiberList {
  std::mutex mu;  // a fiber may end on another thread than the one that started it
  Fiber* head = nullptr;
};
struct Registry {
  std::mutex mu;
  std::vector<FiberList*> lists;
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> max_live{0};
};
Registry& Fibers() {
  static Registry* r = new Registry;  // outlives every thread that still holds a fiber
  return *r;
}
FiberList& ThisThreadsList() {
  thread_local FiberList* list = [] {
    auto* l = new FiberList;
    Registry& r = Fibers();
    std::lock_guard lock(r.mu);
    r.lists.push_back(l);
    return l;
  }();
  return *list;
}

}  // namespace

class Fiber {
 public:
  Loop* loop = nullptr;
  ctx::fiber self;    // the fiber while it is not running
  ctx::fiber caller;  // while it runs: the loop's context to return to
  std::move_only_function<void()> body;
  std::move_only_function<void()> on_done;
  std::move_only_function<void(Resumer)> arm;  // set by Park, called after the switch out
  bool done = false;
  int peer = -1;  // the client's socket, see WatchPeer
  FiberList* list = nullptr;
  Held held;  // see Hold
  Fiber* prev = nullptr;
  Fiber* next = nullptr;
#if BREVALO_ASAN_FIBERS
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
  const void* caller_bottom = nullptr;
  std::size_t caller_size = 0;
  void* fake_stack = nullptr;
#endif
};

namespace {

thread_local Fiber* t_current = nullptr;
thread_local bool t_refused = false;

void Register(Fiber* f) {
  Fibers().live.fetch_add(1, std::memory_order_relaxed);
  FiberList& l = ThisThreadsList();
  f->list = &l;
  std::lock_guard lock(l.mu);
  f->next = l.head;
  if (l.head) l.head->prev = f;
  l.head = f;
}

void Unregister(Fiber* f) {
  FiberList& l = *f->list;
  {
    std::lock_guard lock(l.mu);
    if (f->prev) f->prev->next = f->next;
    if (f->next) f->next->prev = f->prev;
    if (l.head == f) l.head = f->next;
  }
  Fibers().live.fetch_sub(1, std::memory_order_relaxed);
}

// Gives back what the fiber holds (see Hold), if anything.
void ReleaseHeld(Fiber* f) {
  if (!f->held.item) return;
  const Held h = f->held;
  f->held = Held{};
  h.release(h.owner, h.item);
}

// Leaves the loop's stack for the fiber's until the fiber parks or ends.
void SwitchIn(Fiber* f) {
#if BREVALO_ASAN_FIBERS
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, f->stack_bottom, f->stack_size);
#endif
  f->self = std::move(f->self).resume();
#if BREVALO_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

// Runs the fiber on this (its loop's) thread until it parks or ends.
void Step(Fiber* f) {
  t_current = f;  // loops run fibers only from their own stack, never from inside one
  SwitchIn(f);
  t_current = nullptr;
  if (f->done) {
    auto on_done = std::move(f->on_done);
    Unregister(f);
    delete f;
    if (on_done) on_done();
    return;
  }
  auto arm = std::move(f->arm);
  arm(Resumer(f));
}

}  // namespace

namespace {

class WaitFdWatch final : public Watch {
 public:
  WaitFdWatch(Loop& loop, int fd) : loop_(loop), fd_(fd) {}
  int Wait(int events, int timeout_ms) override { return loop_.WaitFd(fd_, events, timeout_ms); }

 private:
  Loop& loop_;
  int fd_;
};

}  // namespace

std::unique_ptr<Watch> Loop::WatchFd(int fd) { return std::make_unique<WaitFdWatch>(*this, fd); }

void Resumer::operator()() {
  Fiber* f = fiber_;
  f->loop->Post([f] { Step(f); });
}

void Start(Loop& loop, std::move_only_function<void()> body,
           std::move_only_function<void()> on_done) {
  const std::size_t max_live = Fibers().max_live.load(std::memory_order_relaxed);
  std::optional<ctx::stack_context> stack;
  if (max_live == 0 || Live() < max_live) stack = StackAllocator::TryAllocate();
  if (!stack) {
    t_refused = true;
    body();
    t_refused = false;
    body = nullptr;
    if (on_done) on_done();
    return;
  }
  auto* f = new Fiber;
  f->loop = &loop;
  f->body = std::move(body);
  f->on_done = std::move(on_done);
  StackAllocator alloc;
  ctx::stack_context sc = *stack;
#if BREVALO_ASAN_FIBERS
  f->stack_size = sc.size;
  f->stack_bottom = static_cast<char*>(sc.sp) - sc.size;
#endif
  // Boost keeps its own record at the top of the stack it is given.
  f->self = ctx::fiber(
      std::allocator_arg, ctx::preallocated(sc.sp, sc.size, sc), alloc, [f](ctx::fiber&& caller) {
        f->caller = std::move(caller);
#if BREVALO_ASAN_FIBERS
        __sanitizer_finish_switch_fiber(nullptr, &f->caller_bottom, &f->caller_size);
#endif
        f->body();
        ReleaseHeld(f);
        f->body = nullptr;  // its captures go while the fiber's stack still exists
        f->done = true;
#if BREVALO_ASAN_FIBERS
        __sanitizer_start_switch_fiber(nullptr, f->caller_bottom, f->caller_size);
#endif
        return std::move(f->caller);
      });
  Register(f);
  Step(f);
}

std::size_t Live() { return Fibers().live.load(std::memory_order_relaxed); }

bool Hold(Held held) {
  Fiber* f = t_current;
  if (!f) return false;
  ReleaseHeld(f);
  f->held = held;
  return true;
}

void* TakeHeld(void* owner) {
  Fiber* f = t_current;
  if (!f || !f->held.item || f->held.owner != owner) return nullptr;
  void* item = f->held.item;
  f->held = Held{};
  return item;
}

void SetMaxLive(std::size_t n) { Fibers().max_live.store(n, std::memory_order_relaxed); }

bool Refused() { return t_refused; }

void WatchPeer(int fd) {
  if (t_current) t_current->peer = fd;
}

bool InFiber() { return t_current != nullptr; }

Loop* CurrentLoop() { return t_current ? t_current->loop : nullptr; }

void Park(std::move_only_function<void(Resumer)> arm) {
  Fiber* f = t_current;
  ReleaseHeld(f);  // before arm: releasing may itself wake other fibers, never this one
  f->arm = std::move(arm);
#if BREVALO_ASAN_FIBERS
  __sanitizer_start_switch_fiber(&f->fake_stack, f->caller_bottom, f->caller_size);
#endif
  f->caller = std::move(f->caller).resume();
#if BREVALO_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(f->fake_stack, &f->caller_bottom, &f->caller_size);
#endif
}

void Event::Wait() {
  if (InFiber()) {
    Park([this](Resumer r) {
      std::unique_lock lock(mu_);
      if (set_) {
        lock.unlock();
        r();
        return;
      }
      resumer_ = r;
    });
    return;
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return set_; });
}

void Event::Set() {
  Resumer r;
  {
    std::lock_guard lock(mu_);
    set_ = true;
    r = resumer_;
    if (!r) cv_.notify_one();
  }
  if (r) r();
}

// ---- blocking work ----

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

int detail::CurrentPeer() { return t_current ? t_current->peer : -1; }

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
