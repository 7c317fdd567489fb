/*
 * Works out which address stands for the client: ClientAddress takes the peer and the joined
 * X-Forwarded-For list from the request, and ClientAddressOf walks that list from its right end
 * past the trusted proxies.
 */
#include "app/delivery/middleware/client_address.hpp"

#include <algorithm>

#include "lib/text/ascii.hpp"

namespace brevalo::delivery::middleware {

namespace {

// Compares the text exactly, so another spelling of the same address does not match.
bool Trusted(std::string_view address, const std::vector<std::string>& trusted) {
  return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
}

}  // namespace

std::string ClientAddressOf(std::string_view peer, std::string_view forwarded_for,
                            const std::vector<std::string>& trusted_proxies) {
  if (!Trusted(peer, trusted_proxies)) return std::string(peer);
  // Right to left: each trusted proxy appended the address it got the request from.
  std::string_view rest = forwarded_for;
  // With P and Q trusted, peer P and the list "x, c, Q" skip Q and return c; x is not looked at.
  while (!rest.empty()) {
    const auto comma = rest.rfind(',');
    const std::string_view entry = text::Trim(
        comma == std::string_view::npos ? rest : rest.substr(comma + 1), text::kSpaceTab);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    if (entry.empty()) continue;
    if (!Trusted(entry, trusted_proxies)) return std::string(entry);
  }
  return std::string(peer);
}

std::string ClientAddress(const ::web::Ctx& ctx, const std::vector<std::string>& trusted_proxies) {
  return ClientAddressOf(ctx.IP(), ctx.JoinedHeader("X-Forwarded-For"), trusted_proxies);
}

}  // namespace brevalo::delivery::middleware
