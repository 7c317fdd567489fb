#pragma once
// One connection's life: read a request, hand it to the application, write the answer.
// Includes Asio/Beast: only lib/web's own .cpp files include it (the compile firewall).
#include <boost/asio/awaitable.hpp>

#include "lib/web/asio.hpp"
#include "lib/web/caps.hpp"
#include "lib/web/io_loop.hpp"
#include "lib/web/server_state.hpp"

namespace web {

// peer: the connection counted against its peer address's cap, and that peer's body share.
asio::awaitable<void> Session(ServerState& srv, IoLoop& loop, tcp::socket socket,
                              ConnectionSlot slot, PeerSlot peer);

}  // namespace web
