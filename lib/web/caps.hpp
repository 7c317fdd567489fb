#pragma once
// The caps on what clients may hold: open connections and request body bytes in memory.
// Includes Asio/Beast: only lib/web's own .cpp files include it (the compile firewall).
#include <cstddef>
#include <utility>

#include "lib/web/server_state.hpp"

namespace web {

// One open connection counted against max_connections, for as long as its session lives.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(ServerState& srv) : srv_(&srv) {
    const std::size_t now = srv.connections.fetch_add(1, std::memory_order_relaxed) + 1;
    std::size_t peak = srv.peak_connections.load(std::memory_order_relaxed);
    while (now > peak && !srv.peak_connections.compare_exchange_weak(peak, now)) {
    }
  }
  ConnectionSlot(ConnectionSlot&& o) noexcept : srv_(std::exchange(o.srv_, nullptr)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (srv_) srv_->connections.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  ServerState* srv_;
};

// A request's body bytes counted against body_memory_limit, given back when the request is
// done (its body freed) or refused.
class BodyReservation {
 public:
  explicit BodyReservation(ServerState& srv) : srv_(srv) {}
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation();
  // Raises the reservation to n bytes; false, and nothing changed, when that would pass the
  // limit.
  bool GrowTo(std::size_t n);

 private:
  ServerState& srv_;
  std::size_t held_ = 0;
};

// Open connections at most by default: the descriptor limit less what everything else needs.
std::size_t DefaultMaxConnections(std::size_t reserved);

}  // namespace web
