#pragma once
// The connection pool behind sql::DB. Internal to lib/sql.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/sql/conn.hpp"
#include "lib/sql/sql.hpp"

namespace sql::internal {

struct Pool {
  Options opts;
  mutable std::mutex mu;
  // Callers waiting for a connection, first come first served. Events rather than a condition
  // variable: a waiting fiber must park, not block the thread that other fibers run on.
  std::deque<fiber::Event*> waiters;
  std::vector<std::unique_ptr<Conn>> idle;  // the back is the most recently used
  int open = 0;
  int max_open = 0;
  int max_idle = 0;
  std::chrono::nanoseconds lifetime{0};
  int max_open_seen = 0;
  uint64_t wait_count = 0;
  uint64_t closed_broken = 0;
  Clock::duration wait_duration{0};
  uint64_t retries = 0;
  uint64_t deadlock_retries = 0;

  // Takes an idle connection, opens a new one, or waits for one to come back.
  errors::Result<std::unique_ptr<Conn>> Acquire();
  // Gives a connection back: kept idle, handed to a waiting caller, or closed.
  void Release(std::unique_ptr<Conn> c);
  // Drops idle connections beyond the idle limit; called with the lock held, closes outside.
  std::vector<std::unique_ptr<Conn>> TrimIdleLocked();

 private:
  // Wakes the longest waiting caller.
  void WakeOneLocked();
  void WakeAllLocked();
  bool Expired(const Conn& c) const;
};

}  // namespace sql::internal
