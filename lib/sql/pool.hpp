#pragma once
// The connection pool behind sql::DB. Internal to lib/sql.
//
// Idle connections are kept per fiber loop (one per I/O thread, and one for callers outside
// fibers), on the loop whose reactor has the connection's socket registered (Conn::loop), so
// that a fiber mostly takes a connection its own thread already watches: the wait for the
// server's answer then costs no reactor change. The limits (max_open, max_idle) and the
// waiting line are the pool's as a whole.
//
// An idle connection beyond max_idle is closed once it has been idle for idle_grace, not the
// moment it comes back: under load the number of connections in use swings by dozens within
// a millisecond, and closing at once reopened thousands of connections a second (each a
// handshake, a login and its statements prepared again). Past the grace the pool is back at
// max_idle, also when no further statement comes (a thread of its own trims it then).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/fiber/short_mutex.hpp"
#include "lib/sql/conn.hpp"
#include "lib/sql/sql.hpp"

namespace sql::internal {

struct Pool {
  Options opts;
  mutable fiber::ShortMutex mu;
  int open = 0;
  int idle = 0;  // idle connections, over all loops
  int max_open = 0;
  int max_idle = 0;
  std::chrono::nanoseconds lifetime{0};
  std::chrono::nanoseconds idle_grace{0};
  int max_open_seen = 0;
  uint64_t wait_count = 0;
  uint64_t closed_broken = 0;
  Clock::duration wait_duration{0};
  uint64_t retries = 0;
  uint64_t deadlock_retries = 0;

  // Takes an idle connection (the calling loop's own first, then any other's), opens a new one
  // below max_open, or waits for one to come back. probe: first check that the server has not
  // closed an idle connection (one poll), for a statement that could not be repeated.
  errors::Result<std::unique_ptr<Conn>> Acquire(bool probe);
  // Done with a connection for now: in a fiber it stays with the fiber for its next statement
  // until the fiber waits for anything or ends (fiber::Hold), then goes back (Return).
  void Release(std::unique_ptr<Conn> c);
  // Gives a connection back: handed to a waiting caller (one of the releasing loop's own, unless
  // another has waited long), kept idle, or closed.
  void Return(std::unique_ptr<Conn> c);
  // Closes idle connections beyond the idle limit at once (after the limits changed).
  void Trim();

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

 private:
  struct Waiter {
    // Events rather than a condition variable: a waiting fiber must park, not block the thread
    // that other fibers run on.
    fiber::Event ready;
    std::unique_ptr<Conn> given;  // from Release; empty when woken only to look again
    Clock::time_point since;
    uint64_t seq = 0;  // the waiting line's order across loops
  };
  struct Shard {
    fiber::Loop* loop = nullptr;
    std::vector<std::unique_ptr<Conn>> idle;  // the back is the most recently used
    std::deque<Waiter*> waiters;              // first come first served
  };

  Shard& ShardLocked(fiber::Loop* loop);
  // own's most recently used idle connection, else the most recently used of another loop's.
  std::unique_ptr<Conn> TakeIdleLocked(Shard& own);
  // Takes a waiter off the line, null for none: the longest waiting, or with prefer_local one
  // of loop `local`'s own (to hand it a connection of that loop) unless that one is past
  // kPatience.
  Waiter* PickWaiterLocked(fiber::Loop* local, bool prefer_local);
  // The longest waiting caller, taken off the line to look again (a connection slot came
  // free); Wake it once the lock is released.
  Waiter* TakeOneToWakeLocked();
  // Wakes w (taken off the line, maybe given a connection); null is none. Without the lock:
  // waking posts to the waiter's loop.
  static void Wake(Waiter* w);
  // Drops idle connections beyond the idle limit, the longest idle first: those idle for
  // idle_grace, or all of them with `at_once`. Called with the lock held; the caller closes them
  // outside it. Every waiter goes to wake, to look again.
  std::vector<std::unique_ptr<Conn>> TrimIdleLocked(std::vector<Waiter*>& wake, bool at_once);
  // The loop whose front (least recently used) idle connection has been idle longest; null
  // when no connection is idle. Each loop's idle list is in the order the connections came back.
  Shard* LongestIdleLocked() const;
  // When the longest idle connection beyond the limit is due to close; none when within it.
  std::optional<Clock::time_point> NextTrimLocked() const;
  // Makes sure the trimming thread will close what is beyond the limit once it is due.
  void ScheduleTrimLocked();
  void TrimLoop();
  bool Expired(const Conn& c) const;

  std::vector<std::unique_ptr<Shard>> shards_;  // a handful: one per loop seen
  uint64_t next_seq_ = 0;
  // The trimming thread: started the first time connections stay beyond the idle limit.
  std::thread trimmer_;
  std::condition_variable_any trim_cv_;
  bool trimmer_asleep_ = false;  // waiting with nothing due: a new excess must wake it
  bool stopping_ = false;
};

}  // namespace sql::internal
