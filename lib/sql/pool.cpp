// The connection pool: connections open on demand up to the limit, idle ones are kept up to
// theirs, and callers wait (fibers park) when every connection is busy.
#include "lib/sql/pool.hpp"

#include <algorithm>
#include <exception>

namespace sql::internal {

namespace {

// How long the longest waiting caller may be passed over for callers on the releasing
// connection's own loop (which take it without a reactor change) before it is served first.
// When every connection is busy a caller waits a few milliseconds anyway; a patience below
// that wait would send nearly every connection to another thread.
constexpr auto kPatience = std::chrono::milliseconds(20);

}  // namespace

Pool::Shard& Pool::ShardLocked(fiber::Loop* loop) {
  for (auto& s : shards_) {
    if (s->loop == loop) return *s;
  }
  shards_.push_back(std::make_unique<Shard>());
  shards_.back()->loop = loop;
  return *shards_.back();
}

std::unique_ptr<Conn> Pool::TakeIdleLocked(Shard& own) {
  Shard* from = own.idle.empty() ? nullptr : &own;
  for (auto& s : shards_) {
    if (from) break;
    if (!s->idle.empty()) from = s.get();
  }
  if (!from) return nullptr;
  std::unique_ptr<Conn> c = std::move(from->idle.back());
  from->idle.pop_back();
  --idle;
  return c;
}

Pool::Waiter* Pool::PickWaiterLocked(fiber::Loop* local, bool prefer_local) {
  Shard* oldest = nullptr;
  Shard* mine = nullptr;
  for (auto& s : shards_) {
    if (s->waiters.empty()) continue;
    if (prefer_local && s->loop == local) mine = s.get();
    if (!oldest || s->waiters.front()->seq < oldest->waiters.front()->seq) oldest = s.get();
  }
  if (!oldest) return nullptr;
  Shard* pick = oldest;
  if (mine && mine != oldest && Clock::now() - oldest->waiters.front()->since < kPatience)
    pick = mine;
  Waiter* w = pick->waiters.front();
  pick->waiters.pop_front();
  return w;
}

Pool::Waiter* Pool::TakeOneToWakeLocked() { return PickWaiterLocked(nullptr, false); }

void Pool::Wake(Waiter* w) {
  if (w) w->ready.Set();
}

bool Pool::Expired(const Conn& c) const {
  return lifetime.count() > 0 && Clock::now() - c.created >= lifetime;
}

errors::Result<std::unique_ptr<Conn>> Pool::Acquire(bool probe) {
  // The connection of this fiber's previous statement, if it has not waited since: it was in
  // use a moment ago, so it needs no check either.
  if (void* held = fiber::TakeHeld(this)) return std::unique_ptr<Conn>(static_cast<Conn*>(held));
  fiber::Loop* const loop = fiber::CurrentLoop();
  std::unique_lock lk(mu);
  for (;;) {
    Shard& own = ShardLocked(loop);
    while (std::unique_ptr<Conn> c = TakeIdleLocked(own)) {
      const bool expired = Expired(*c);
      if (!expired && !probe) return c;
      lk.unlock();
      const bool dead = !expired && LooksDead(c->mysql.get());
      if (!expired && !dead) return c;
      c.reset();  // closing talks to the server: outside the lock
      lk.lock();
      --open;
      if (dead) ++closed_broken;
      Waiter* w = TakeOneToWakeLocked();
      lk.unlock();
      Wake(w);
      lk.lock();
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
        Waiter* w = TakeOneToWakeLocked();
        lk.unlock();
        Wake(w);
      }
      return c;
    }
    ++wait_count;
    Waiter w;
    w.since = Clock::now();
    w.seq = next_seq_++;
    own.waiters.push_back(&w);
    lk.unlock();
    w.ready.Wait();
    lk.lock();
    wait_duration += Clock::now() - w.since;
    if (w.given) return std::move(w.given);
  }
}

void Pool::Release(std::unique_ptr<Conn> c) {
  // A request's statements mostly come one after another with little work between them: the
  // fiber keeps its connection for the next one until it waits for anything or ends, instead
  // of handing it over (and taking another, most likely from another thread) in between.
  if (!c->broken && !Expired(*c)) {
    c->pooled = true;
    const fiber::Held held{
        this, c.get(), [](void* pool, void* conn) {
          static_cast<Pool*>(pool)->Return(std::unique_ptr<Conn>(static_cast<Conn*>(conn)));
        }};
    if (fiber::Hold(held)) {
      (void)c.release();  // the fiber holds it now
      return;
    }
  }
  Return(std::move(c));
}

void Pool::Return(std::unique_ptr<Conn> c) {
  // Closing talks to the server and waking posts to another loop: both happen after the
  // lock is released, in the reverse order of these declarations.
  std::unique_ptr<Conn> to_close;
  std::vector<std::unique_ptr<Conn>> extra;
  std::vector<Waiter*> wake;
  {
    std::lock_guard lk(mu);
    c->pooled = true;
    const bool keep = !c->broken && !Expired(*c) && (max_open <= 0 || open <= max_open);
    if (!keep) {
      --open;
      if (c->broken) ++closed_broken;
      to_close = std::move(c);
      wake.push_back(TakeOneToWakeLocked());
    } else if (Waiter* w = PickWaiterLocked(c->loop, true)) {
      // A caller waiting for a connection gets this one, whatever the idle limit: closing it
      // would only make that caller open a new one.
      w->given = std::move(c);
      wake.push_back(w);
    } else {
      c->idle_since = Clock::now();
      ShardLocked(c->loop).idle.push_back(std::move(c));
      ++idle;
      extra = TrimIdleLocked(wake, /*at_once=*/false);
      if (idle > std::max(max_idle, 0)) ScheduleTrimLocked();
    }
  }
  for (Waiter* w : wake) Wake(w);
}

void Pool::Trim() {
  std::vector<std::unique_ptr<Conn>> extra;
  std::vector<Waiter*> wake;
  {
    std::lock_guard lk(mu);
    extra = TrimIdleLocked(wake, /*at_once=*/true);
  }
  for (Waiter* w : wake) Wake(w);
}

Pool::~Pool() {
  {
    std::lock_guard lk(mu);
    stopping_ = true;
  }
  trim_cv_.notify_all();
  if (trimmer_.joinable()) trimmer_.join();
}

std::vector<std::unique_ptr<Conn>> Pool::TrimIdleLocked(std::vector<Waiter*>& wake, bool at_once) {
  std::vector<std::unique_ptr<Conn>> extra;
  const Clock::time_point now = Clock::now();
  while (idle > std::max(max_idle, 0)) {
    Shard* oldest = LongestIdleLocked();
    if (!at_once && now - oldest->idle.front()->idle_since < idle_grace) break;
    extra.push_back(std::move(oldest->idle.front()));
    oldest->idle.erase(oldest->idle.begin());
    --idle;
    --open;
  }
  while (Waiter* w = PickWaiterLocked(nullptr, false)) wake.push_back(w);
  return extra;
}

Pool::Shard* Pool::LongestIdleLocked() const {
  Shard* oldest = nullptr;
  for (const auto& s : shards_) {
    if (s->idle.empty()) continue;
    if (!oldest || s->idle.front()->idle_since < oldest->idle.front()->idle_since) oldest = s.get();
  }
  return oldest;
}

std::optional<Clock::time_point> Pool::NextTrimLocked() const {
  if (idle <= std::max(max_idle, 0)) return std::nullopt;
  const Shard* oldest = LongestIdleLocked();
  return oldest->idle.front()->idle_since + std::chrono::duration_cast<Clock::duration>(idle_grace);
}

void Pool::ScheduleTrimLocked() {
  if (trimmer_.joinable()) {
    // Asleep with a deadline, it looks again when that comes: only one asleep for good needs
    // waking, so the requests that make an excess cost it no wake-up each.
    if (trimmer_asleep_) trim_cv_.notify_one();
    return;
  }
  try {
    trimmer_ = std::thread([this] { TrimLoop(); });
  } catch (const std::exception&) {
    // No thread to be had (or no memory for one): back to closing beyond the limit at once.
    idle_grace = std::chrono::nanoseconds(0);
  }
}

void Pool::TrimLoop() {
  std::unique_lock lk(mu);
  while (!stopping_) {
    const std::optional<Clock::time_point> due = NextTrimLocked();
    if (!due) {
      trimmer_asleep_ = true;
      trim_cv_.wait(lk);
      trimmer_asleep_ = false;
      continue;
    }
    if (Clock::now() < *due) {
      trim_cv_.wait_until(lk, *due);
      continue;
    }
    std::vector<Waiter*> wake;
    std::vector<std::unique_ptr<Conn>> extra = TrimIdleLocked(wake, /*at_once=*/false);
    lk.unlock();
    for (Waiter* w : wake) Wake(w);
    extra.clear();  // closing talks to the server: outside the lock
    lk.lock();
  }
}

}  // namespace sql::internal
