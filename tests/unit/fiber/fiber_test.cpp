// Fibers on a small loop of the test's own: one thread running posted functions, one thread
// for blocking work.
#include "lib/fiber/fiber.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

class TestLoop final : public fiber::Loop {
 public:
  TestLoop() : loop_thread_([this] { Run(loop_q_); }) {}
  ~TestLoop() override {
    Stop(loop_q_);
    loop_thread_.join();
  }
  void Post(std::move_only_function<void()> fn) override { Push(loop_q_, std::move(fn)); }
  int WaitFd(int, int, int) override { return fiber::kTimeout; }

  // Runs fn on the loop's thread and waits for it.
  void RunOnLoop(std::move_only_function<void()> fn) {
    std::promise<void> done;
    Post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
  std::thread::id LoopThread() const { return loop_thread_.get_id(); }

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::move_only_function<void()>> q;
    bool stop = false;
  };
  static void Push(Queue& q, std::move_only_function<void()> fn) {
    std::lock_guard lock(q.mu);
    q.q.push_back(std::move(fn));
    q.cv.notify_one();
  }
  static void Stop(Queue& q) {
    std::lock_guard lock(q.mu);
    q.stop = true;
    q.cv.notify_one();
  }
  static void Run(Queue& q) {
    std::unique_lock lock(q.mu);
    for (;;) {
      q.cv.wait(lock, [&] { return q.stop || !q.q.empty(); });
      if (q.q.empty()) return;
      auto fn = std::move(q.q.front());
      q.q.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  Queue loop_q_;
  std::thread loop_thread_;
};

// Waits until every fiber of the test has run its on_done.
void WaitFor(std::atomic<int>& n, int want) {
  for (int i = 0; i < 2000 && n.load() < want; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(n.load(), want);
}

TEST(Fiber, BlockingWorkRunsElsewhereWhileOtherFibersGoOn) {
  TestLoop loop;
  std::vector<std::string> order;  // touched on the loop's thread only
  std::atomic<int> finished{0};
  std::thread::id blocking_ran_on;
  loop.RunOnLoop([&] {
    fiber::Start(
        loop,
        [&] {
          order.push_back("a starts");
          const int v = fiber::Blocking([&] {
            blocking_ran_on = std::this_thread::get_id();
            std::this_thread::sleep_for(50ms);
            return 42;
          });
          EXPECT_EQ(std::this_thread::get_id(), loop.LoopThread()) << "a fiber changed threads";
          order.push_back("a got " + std::to_string(v));
        },
        [&] { ++finished; });
    fiber::Start(
        loop, [&] { order.push_back("b runs"); }, [&] { ++finished; });
  });
  WaitFor(finished, 2);
  loop.RunOnLoop([] {});
  EXPECT_NE(blocking_ran_on, loop.LoopThread());
  EXPECT_EQ(order, (std::vector<std::string>{"a starts", "b runs", "a got 42"}));
  EXPECT_EQ(fiber::Live(), 0u);
}

// Each fiber keeps its own ambient value across waits while others set theirs, its blocking
// work sees it, and the loop's thread keeps its own.
TEST(Fiber, AmbientValuesFollowTheirFibers) {
  TestLoop loop;
  std::atomic<int> finished{0};
  int a = 1, b = 2, thread_value = 3;
  void* seen_by_work = nullptr;
  void* a_after = nullptr;
  void* b_after = nullptr;
  void* loop_after = nullptr;
  fiber::Event b_set;
  loop.RunOnLoop([&] {
    fiber::SetAmbient(&thread_value);
    fiber::Start(
        loop,
        [&] {
          EXPECT_EQ(fiber::Ambient(), nullptr);
          fiber::SetAmbient(&a);
          b_set.Wait();  // b runs and sets its own meanwhile
          seen_by_work = fiber::Blocking([] { return fiber::Ambient(); });
          a_after = fiber::Ambient();
        },
        [&] { ++finished; });
    fiber::Start(
        loop,
        [&] {
          fiber::SetAmbient(&b);
          b_set.Set();
          fiber::Blocking([] {});
          b_after = fiber::Ambient();
        },
        [&] { ++finished; });
    loop_after = fiber::Ambient();
  });
  WaitFor(finished, 2);
  EXPECT_EQ(seen_by_work, &a);
  EXPECT_EQ(a_after, &a);
  EXPECT_EQ(b_after, &b);
  EXPECT_EQ(loop_after, &thread_value);
  loop.RunOnLoop([] { fiber::SetAmbient(nullptr); });
}

TEST(Fiber, OutsideAFiberTheSameCallsJustBlock) {
  EXPECT_FALSE(fiber::InFiber());
  EXPECT_EQ(fiber::CurrentLoop(), nullptr);
  const auto me = std::this_thread::get_id();
  EXPECT_EQ(fiber::Blocking([&] { return std::this_thread::get_id(); }), me);
  fiber::Event e;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    e.Set();
  });
  e.Wait();
  setter.join();
  fiber::Event already;
  already.Set();
  already.Wait();  // returns at once
}

// Events between fibers and threads in every order: set before the wait, set later from
// another thread, set by another fiber on the same loop.
TEST(Fiber, EventsWakeParkedFibers) {
  TestLoop loop;
  std::atomic<int> finished{0};
  fiber::Event early, late, from_fiber;
  early.Set();
  std::atomic<int> woke{0};
  loop.RunOnLoop([&] {
    fiber::Start(
        loop,
        [&] {
          early.Wait();
          ++woke;
        },
        [&] { ++finished; });
    fiber::Start(
        loop,
        [&] {
          late.Wait();
          ++woke;
        },
        [&] { ++finished; });
    fiber::Start(
        loop,
        [&] {
          from_fiber.Wait();
          ++woke;
        },
        [&] { ++finished; });
    fiber::Start(
        loop, [&] { from_fiber.Set(); }, [&] { ++finished; });
  });
  WaitFor(finished, 3);
  EXPECT_EQ(woke.load(), 2);
  late.Set();
  WaitFor(finished, 4);
  EXPECT_EQ(woke.load(), 3);
  EXPECT_EQ(fiber::Live(), 0u);
}

// Many fibers parked at once, each with a stack in use, all resumed from another thread.
TEST(Fiber, ManyParkedFibersKeepTheirOwnStacks) {
  TestLoop loop;
  constexpr int kFibers = 500;
  std::atomic<int> finished{0};
  std::atomic<int> intact{0};
  std::vector<fiber::Event> events(kFibers);
  loop.RunOnLoop([&] {
    for (int i = 0; i < kFibers; ++i) {
      fiber::Start(
          loop,
          [&, i] {
            char local[4096];
            std::memset(local, i & 0xff, sizeof local);
            events[static_cast<std::size_t>(i)].Wait();
            bool ok = true;
            for (char ch : local) ok = ok && ch == static_cast<char>(i & 0xff);
            if (ok) ++intact;
          },
          [&] { ++finished; });
    }
  });
  EXPECT_EQ(fiber::Live(), static_cast<std::size_t>(kFibers));
  for (int i = kFibers - 1; i >= 0; --i) events[static_cast<std::size_t>(i)].Set();
  WaitFor(finished, kFibers);
  EXPECT_EQ(intact.load(), kFibers);
  EXPECT_EQ(fiber::Live(), 0u);
}

}  // namespace

namespace {

// Blocking work of each kind comes back as a value: its result, ErrBusy past the queue's bound,
// ErrWorkFailed when it threw, ErrGone when its client hung up first.
TEST(FiberQueues, FailuresComeBackAsErrors) {
  TestLoop loop;
  fiber::Configure(fiber::Kind::kHash, 1, 1);  // one thread, one waiting place
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  std::vector<std::string> got(4);
  loop.RunOnLoop([&] {
    for (int i = 0; i < 4; ++i) {
      fiber::Start(
          loop,
          [&, i] {
            auto r = fiber::Run(fiber::Kind::kHash, [&] {
              while (!release) std::this_thread::sleep_for(1ms);
              return i;
            });
            got[static_cast<std::size_t>(i)] = r ? std::to_string(*r) : r.error().Text();
          },
          [&] { ++finished; });
    }
  });
  // The first runs, the second waits, the other two find the queue full.
  WaitFor(finished, 2);
  EXPECT_EQ(fiber::Depth(fiber::Kind::kHash) + fiber::Running(fiber::Kind::kHash), 2u);
  release = true;
  WaitFor(finished, 4);
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "server is busy", "server is busy"}));

  std::string thrown;
  loop.RunOnLoop([&] {
    fiber::Start(
        loop,
        [&] {
          auto r =
              fiber::Run(fiber::Kind::kMail, []() -> int { throw std::runtime_error("boom"); });
          thrown = r ? "no error" : r.error().Text();
        },
        [&] { ++finished; });
  });
  WaitFor(finished, 5);
  EXPECT_EQ(thrown, "blocking work failed: boom");
  EXPECT_EQ(fiber::Live(), 0u);
}

TEST(FiberQueues, WorkForAClientThatLeftIsDroppedBeforeItRuns) {
  TestLoop loop;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);  // the client hangs up
  std::atomic<int> finished{0};
  std::atomic<bool> hash_ran{false}, mail_ran{false};
  std::string hash_result;
  loop.RunOnLoop([&] {
    fiber::Start(
        loop,
        [&] {
          fiber::WatchPeer(fds[0]);
          auto h = fiber::Run(fiber::Kind::kHash, [&] { hash_ran = true; });
          hash_result = h ? "ran" : h.error().Text();
          // Mail follows a write already made: it goes out whoever is listening.
          EXPECT_TRUE(fiber::Run(fiber::Kind::kMail, [&] { mail_ran = true; }));
        },
        [&] { ++finished; });
  });
  WaitFor(finished, 1);
  EXPECT_EQ(hash_result, "client has gone away");
  EXPECT_FALSE(hash_ran);
  EXPECT_TRUE(mail_ran);
  ::close(fds[0]);
}

// No stack for a new fiber: the body runs refused, answers without blocking, nothing aborts.
TEST(FiberQueues, AFiberThatCannotBeHadRunsRefused) {
  TestLoop loop;
  fiber::SetMaxLive(1);
  fiber::Event hold;
  std::atomic<int> finished{0};
  bool second_refused = false;
  std::string second_work;
  loop.RunOnLoop([&] {
    fiber::Start(
        loop, [&] { hold.Wait(); }, [&] { ++finished; });
    fiber::Start(
        loop,
        [&] {
          second_refused = fiber::Refused();
          auto r = fiber::Run(fiber::Kind::kOther, [] { return 1; });
          second_work = r ? "ran" : r.error().Text();
        },
        [&] { ++finished; });
  });
  WaitFor(finished, 1);
  EXPECT_TRUE(second_refused);
  EXPECT_EQ(second_work, "server is busy");
  EXPECT_FALSE(fiber::Refused());
  hold.Set();
  WaitFor(finished, 2);
  fiber::SetMaxLive(0);
}

}  // namespace
