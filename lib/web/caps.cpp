// The connection and body-memory caps: see caps.hpp.
#include "lib/web/caps.hpp"

#include <sys/resource.h>

namespace web {

BodyReservation::~BodyReservation() {
  if (held_ == 0) return;
  srv_.body_bytes.fetch_sub(held_, std::memory_order_relaxed);
  srv_.released_body_bytes.fetch_add(held_, std::memory_order_relaxed);
}

bool BodyReservation::GrowTo(std::size_t n) {
  if (n <= held_) return true;
  const std::size_t more = n - held_;
  const std::size_t limit = srv_.app.settings.body_memory_limit;
  std::size_t cur = srv_.body_bytes.load(std::memory_order_relaxed);
  do {
    if (cur > limit || more > limit - cur) return false;
  } while (!srv_.body_bytes.compare_exchange_weak(cur, cur + more, std::memory_order_relaxed));
  held_ = n;
  return true;
}

// Open connections at most by default: the descriptor limit less what everything else needs.
std::size_t DefaultMaxConnections(std::size_t reserved) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1u << 20;
  const auto limit = static_cast<std::size_t>(rl.rlim_cur);
  return limit > reserved + 16 ? limit - reserved : 16;
}

}  // namespace web
