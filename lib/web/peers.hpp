#pragma once
// The peer addresses with connections open, and what each holds, for the per-peer caps
// (caps.hpp). Free of Asio and Beast.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "lib/web/web.hpp"

namespace web {

// What one peer address holds right now: its open connections and the body bytes its requests
// hold in memory. Kept while it has a connection open.
struct PeerUse {
  std::size_t connections = 0;
  std::atomic<std::size_t> body_bytes{0};
  bool proxy = false;  // one of Settings::proxy_peers: caps of its own
};

// The peers with connections open, by address.
class PeerTable {
 public:
  // The peer's use with one more connection counted; null, and nothing counted, when the peer
  // has as many open as its cap allows (0: no cap).
  std::shared_ptr<PeerUse> Enter(const std::string& address, const Settings& settings);
  // Counts a connection of use's peer off (the last one forgets the peer).
  void Leave(const std::string& address, const std::shared_ptr<PeerUse>& use);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<PeerUse>> peers_;
};

}  // namespace web
