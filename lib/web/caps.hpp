#pragma once
// The caps on what clients may hold: open connections and request body bytes in memory.
// Includes Asio/Beast: only lib/web's own .cpp files include it (the compile firewall).
#include <cstddef>
#include <memory>
#include <string>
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

// One connection counted against its peer's cap, for as long as its session lives.
class PeerSlot {
 public:
  PeerSlot() = default;
  PeerSlot(PeerTable& table, std::string address, std::shared_ptr<PeerUse> use)
      : table_(&table), address_(std::move(address)), use_(std::move(use)) {}
  PeerSlot(PeerSlot&& o) noexcept
      : table_(std::exchange(o.table_, nullptr)),
        address_(std::move(o.address_)),
        use_(std::move(o.use_)) {}
  PeerSlot& operator=(PeerSlot&&) = delete;
  ~PeerSlot() {
    if (table_) table_->Leave(address_, use_);
  }
  PeerUse* Use() const { return use_.get(); }

 private:
  PeerTable* table_ = nullptr;
  std::string address_;
  std::shared_ptr<PeerUse> use_;
};

// A request's body bytes counted against body_memory_limit, and against its peer's share
// (client_body_memory) unless the peer is a proxy, given back when the request is done (its
// body freed) or refused. Only bytes held count: a declared length books nothing.
class BodyReservation {
 public:
  BodyReservation(ServerState& srv, PeerUse* peer) : srv_(srv), peer_(peer) {}
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation();
  // Raises the reservation to n bytes; false, and nothing changed, when that would pass the
  // budget or the peer's share.
  bool GrowTo(std::size_t n);
  // Whether `more` bytes would fit right now (nothing reserved): a declared length that
  // cannot fit is refused before any of it is read.
  bool Fits(std::size_t more) const;

 private:
  std::size_t PeerShare() const;

  ServerState& srv_;
  PeerUse* peer_;
  std::size_t held_ = 0;
};

// Open connections at most by default: the descriptor limit less what everything else needs.
std::size_t DefaultMaxConnections(std::size_t reserved);

}  // namespace web
