// Fibers: their stacks (mapped with a guard page, cached per thread), the registry of
// unfinished fibers, and parking and resuming on a loop. The queues of blocking work that fibers
// hand work to are in queues.cpp.
#include "lib/fiber/fiber.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <boost/context/fiber.hpp>
#include <mutex>
#include <optional>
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
  Held held;                // see Hold
  void* ambient = nullptr;  // see Ambient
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
thread_local void* t_ambient = nullptr;  // Ambient() outside fibers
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

void* Ambient() { return t_current ? t_current->ambient : t_ambient; }

void SetAmbient(void* value) {
  if (t_current) {
    t_current->ambient = value;
  } else {
    t_ambient = value;
  }
}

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

int detail::CurrentPeer() { return t_current ? t_current->peer : -1; }

}  // namespace fiber
