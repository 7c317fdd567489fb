#pragma once
// The address a request comes from, for counting attempts per client.
#include <string>
#include <string_view>
#include <vector>

#include "lib/web/web.hpp"

namespace brevalo::delivery::middleware {

// The socket's peer, unless the peer is one of the trusted proxies (exact addresses): then the
// right-most X-Forwarded-For entry that is not itself a trusted proxy (the entries left of it
// are whatever the client chose to send). With no such entry, the peer.
std::string ClientAddressOf(std::string_view peer, std::string_view forwarded_for,
                            const std::vector<std::string>& trusted_proxies);

// ClientAddressOf for a request, over every X-Forwarded-For line joined in order as one list.
std::string ClientAddress(const ::web::Ctx& ctx, const std::vector<std::string>& trusted_proxies);

}  // namespace brevalo::delivery::middleware
