#include "lib/fiber/fiber.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <boost/context/fiber.hpp>
#include <cstdlib>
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
  ctx::stack_context allocate() {
    void* base = nullptr;
    if (!t_stacks.free.empty()) {
      base = t_stacks.free.back();
      t_stacks.free.pop_back();
    } else {
      base = mmap(nullptr, kStackSize + PageSize(), PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (base == MAP_FAILED) std::abort();  // as std::bad_alloc would end a request handler
      mprotect(base, PageSize(), PROT_NONE);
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

// Every unfinished fiber, so that one left parked for good is still reachable.
struct Registry {
  std::mutex mu;
  Fiber* head = nullptr;
  std::atomic<std::size_t> live{0};
};
Registry& Fibers() {
  static Registry* r = new Registry;  // outlives every thread that still holds a fiber
  return *r;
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

void Register(Fiber* f) {
  Registry& r = Fibers();
  r.live.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(r.mu);
  f->next = r.head;
  if (r.head) r.head->prev = f;
  r.head = f;
}

void Unregister(Fiber* f) {
  Registry& r = Fibers();
  {
    std::lock_guard lock(r.mu);
    if (f->prev) f->prev->next = f->next;
    if (f->next) f->next->prev = f->prev;
    if (r.head == f) r.head = f->next;
  }
  r.live.fetch_sub(1, std::memory_order_relaxed);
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

void Resumer::operator()() {
  Fiber* f = fiber_;
  f->loop->Post([f] { Step(f); });
}

void Start(Loop& loop, std::move_only_function<void()> body,
           std::move_only_function<void()> on_done) {
  auto* f = new Fiber;
  f->loop = &loop;
  f->body = std::move(body);
  f->on_done = std::move(on_done);
  StackAllocator alloc;
  ctx::stack_context sc = alloc.allocate();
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

bool InFiber() { return t_current != nullptr; }

Loop* CurrentLoop() { return t_current ? t_current->loop : nullptr; }

void Park(std::move_only_function<void(Resumer)> arm) {
  Fiber* f = t_current;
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

}  // namespace fiber
