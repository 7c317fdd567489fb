// The connection pool: connections open on demand up to the limit, idle ones are kept up to
// theirs, and callers wait (fibers park) when every connection is busy.
#include "lib/sql/pool.hpp"

#include <algorithm>

#include "lib/fiber/fiber.hpp"

namespace sql::internal {

// Wakes the longest waiting caller.
void Pool::WakeOneLocked() {
  if (waiters.empty()) return;
  fiber::Event* w = waiters.front();
  waiters.pop_front();
  w->Set();
}
void Pool::WakeAllLocked() {
  while (!waiters.empty()) WakeOneLocked();
}

bool Pool::Expired(const Conn& c) const {
  return lifetime.count() > 0 && Clock::now() - c.created >= lifetime;
}

// Takes an idle connection, opens a new one, or waits for one to come back.
errors::Result<std::unique_ptr<Conn>> Pool::Acquire() {
  std::unique_lock lk(mu);
  for (;;) {
    while (!idle.empty()) {
      std::unique_ptr<Conn> c = std::move(idle.back());
      idle.pop_back();
      const bool expired = Expired(*c);
      lk.unlock();
      const bool dead = !expired && LooksDead(c->mysql.get());
      if (!expired && !dead) return c;
      c.reset();  // closing talks to the server: outside the lock
      lk.lock();
      --open;
      if (dead) ++closed_broken;
      WakeOneLocked();
    }
    if (max_open <= 0 || open < max_open) {
      ++open;
      max_open_seen = std::max(max_open_seen, open);
      lk.unlock();
      // Connecting waits for the network and the server's handshake.
      auto c = fiber::RunFlat(fiber::Kind::kConnect, [this] { return Connect(opts); });
      if (!c) {
        lk.lock();
        --open;
        WakeOneLocked();
      }
      return c;
    }
    ++wait_count;
    fiber::Event ready;
    waiters.push_back(&ready);
    lk.unlock();
    const auto waited_from = Clock::now();
    ready.Wait();
    lk.lock();
    wait_duration += Clock::now() - waited_from;
  }
}

void Pool::Release(std::unique_ptr<Conn> c) {
  std::unique_ptr<Conn> to_close;
  std::vector<std::unique_ptr<Conn>> extra;
  {
    std::lock_guard lk(mu);
    // A caller waiting for a connection gets this one, whatever the idle limit: closing it
    // would only make that caller open a new one.
    const bool wanted = !waiters.empty();
    const bool keep = !c->broken && !Expired(*c) &&
                      (wanted || static_cast<int>(idle.size()) < max_idle) &&
                      (max_open <= 0 || open <= max_open);
    if (keep) {
      idle.push_back(std::move(c));
    } else {
      --open;
      if (c->broken) ++closed_broken;
      to_close = std::move(c);
    }
    // Connections handed on beyond the idle limit go once nobody waits any more.
    if (!wanted) extra = TrimIdleLocked();
    WakeOneLocked();
  }
}

// Drops idle connections beyond the idle limit; called with the lock held, closes outside.
std::vector<std::unique_ptr<Conn>> Pool::TrimIdleLocked() {
  std::vector<std::unique_ptr<Conn>> extra;
  while (static_cast<int>(idle.size()) > std::max(max_idle, 0)) {
    extra.push_back(std::move(idle.front()));
    idle.erase(idle.begin());
    --open;
  }
  WakeAllLocked();
  return extra;
}

}  // namespace sql::internal
