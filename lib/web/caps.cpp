// The connection and body-memory caps: see caps.hpp.
#include "lib/web/caps.hpp"

#include <sys/resource.h>

namespace web {

// Counts what clients hold and refuses what would pass a cap: connections per peer address under
// the table's mutex, body bytes in relaxed atomics. Enter finds or makes the address's entry and
// counts the connection; each successful Enter needs one Leave, which drops the entry at zero.
// GrowTo books body bytes against the peer's share and then the server's budget, and the
// destructor returns what was booked.
std::shared_ptr<PeerUse> PeerTable::Enter(const std::string& address, const Settings& settings) {
  std::lock_guard lock(mu_);
  auto& use = peers_[address];
  if (!use) {
    use = std::make_shared<PeerUse>();
    for (const auto& p : settings.proxy_peers) use->proxy = use->proxy || p == address;
  }
  const std::size_t cap =
      use->proxy ? settings.max_proxy_connections : settings.max_client_connections;
  // A cap of 0 means no limit. With a cap of 2, the third connection finds a count of 2 and gets
  // nullptr, uncounted.
  if (cap > 0 && use->connections >= cap) {
    if (use->connections == 0) peers_.erase(address);
    return nullptr;
  }
  ++use->connections;
  return use;
}

void PeerTable::Leave(const std::string& address, const std::shared_ptr<PeerUse>& use) {
  std::lock_guard lock(mu_);
  if (--use->connections == 0) peers_.erase(address);
}

namespace {

// Adds more to counter unless that passes limit.
bool Add(std::atomic<std::size_t>& counter, std::size_t more, std::size_t limit) {
  std::size_t cur = counter.load(std::memory_order_relaxed);
  do {
    // Subtracting keeps the test from overflowing, as cur + more could. With limit 100 and cur 90,
    // 10 more pass and 11 fail. A failed exchange reloads cur, so the test runs again on the fresh
    // value.
    if (cur > limit || more > limit - cur) return false;
  } while (!counter.compare_exchange_weak(cur, cur + more, std::memory_order_relaxed));
  return true;
}

}  // namespace

BodyReservation::~BodyReservation() {
  if (held_ == 0) return;
  srv_.body_bytes.fetch_sub(held_, std::memory_order_relaxed);
  srv_.released_body_bytes.fetch_add(held_, std::memory_order_relaxed);
  if (PeerShare() > 0) peer_->body_bytes.fetch_sub(held_, std::memory_order_relaxed);
}

std::size_t BodyReservation::PeerShare() const {
  if (peer_ == nullptr || peer_->proxy) return 0;
  return srv_.app.settings.client_body_memory;
}

bool BodyReservation::GrowTo(std::size_t n) {
  if (n <= held_) return true;
  const std::size_t more = n - held_;
  const std::size_t share = PeerShare();
  if (share > 0 && !Add(peer_->body_bytes, more, share)) return false;
  if (!Add(srv_.body_bytes, more, srv_.app.settings.body_memory_limit)) {
    // The peer's share was booked first, so it is undone here to keep a refusal without effect.
    if (share > 0) peer_->body_bytes.fetch_sub(more, std::memory_order_relaxed);
    return false;
  }
  held_ = n;
  return true;
}

bool BodyReservation::Fits(std::size_t more) const {
  auto fits = [more](const std::atomic<std::size_t>& counter, std::size_t limit) {
    const std::size_t cur = counter.load(std::memory_order_relaxed);
    return cur <= limit && more <= limit - cur;
  };
  const std::size_t share = PeerShare();
  if (share > 0 && !fits(peer_->body_bytes, share)) return false;
  return fits(srv_.body_bytes, srv_.app.settings.body_memory_limit);
}

// Open connections at most by default: the descriptor limit less what everything else needs.
std::size_t DefaultMaxConnections(std::size_t reserved) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1u << 20;
  const auto limit = static_cast<std::size_t>(rl.rlim_cur);
  // With a limit of 1024 and 100 reserved this gives 924; with a limit of 110 it gives the floor
  // of 16, and the subtraction cannot wrap.
  return limit > reserved + 16 ? limit - reserved : 16;
}

}  // namespace web
