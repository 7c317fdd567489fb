#pragma once
// Where a request comes from, as security events and sessions record it, and the bound on
// what they store of it.
#include <cstddef>
#include <string>
#include <string_view>

namespace brevalo::service::eventService {

struct Client {
  std::string ip;
  std::string user_agent;
};

// The most a stored user-agent text holds, in bytes.
inline constexpr std::size_t kUserAgentLimit = 256;
// The most a stored client address holds, in bytes (an IPv6 text is at most 45).
inline constexpr std::size_t kAddressLimit = 64;

// text as it may be stored and shown: at most `limit` bytes, cut at a character boundary;
// every invalid UTF-8 sequence and every control character (C0, DEL, C1) becomes U+FFFD.
std::string BoundText(std::string_view text, std::size_t limit);

}  // namespace brevalo::service::eventService
