// Device cookies: see device_cookie.hpp.
#include "app/service/authService/device_cookie.hpp"

#include "lib/crypto/crypto.hpp"

namespace brevalo::service::authService {

namespace {

// Counted in hex characters, two per random byte: Issue asks RandomHex for 32 / 2 = 16 bytes.
constexpr std::size_t kNonceChars = 32;

bool IsNonce(std::string_view s) {
  if (s.size() != kNonceChars) return false;
  for (char c : s)
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
  return true;
}

}  // namespace

// An empty secret or a failed derivation leaves key_ empty, which Enabled() reads as off.
DeviceCookies::DeviceCookies(std::string_view secret) {
  if (secret.empty()) return;
  // A key of its own, so that a device cookie's MAC can never pass for a token signature.
  key_ = crypto::Hmac(crypto::Algo::kSha256, secret, "brevalo device cookie key").value_or("");
}

std::optional<std::string> DeviceCookies::Mac(std::string_view account_key,
                                              std::string_view nonce) const {
  std::string data(account_key);
  // The nonce has a fixed length and holds no line feed, so the two fields cannot run together.
  // Changing this layout voids the cookies already issued.
  data += '\n';
  data += nonce;
  auto mac = crypto::Hmac(crypto::Algo::kSha256, key_, data);
  if (!mac) return std::nullopt;
  return crypto::Base64UrlEncode(*mac);
}

std::optional<std::string> DeviceCookies::Issue(std::string_view account_key) const {
  if (!Enabled()) return std::nullopt;
  auto nonce = crypto::RandomHex(kNonceChars / 2);
  if (!nonce) return std::nullopt;
  auto mac = Mac(account_key, *nonce);
  if (!mac) return std::nullopt;
  return *nonce + "." + *mac;
}

std::optional<std::string> DeviceCookies::Verify(std::string_view value,
                                                 std::string_view account_key) const {
  // The size test must come first: index 32 exists only from 33 characters on.
  if (!Enabled() || value.size() <= kNonceChars || value[kNonceChars] != '.') return std::nullopt;
  const std::string_view nonce = value.substr(0, kNonceChars);
  if (!IsNonce(nonce)) return std::nullopt;
  // Nothing is looked up: the MAC is recomputed for the caller's account and compared in its
  // encoded form.
  auto want = Mac(account_key, nonce);
  if (!want || !crypto::ConstantTimeEqual(*want, value.substr(kNonceChars + 1)))
    return std::nullopt;
  // Copied, because nonce only points into the caller's value.
  return std::string(nonce);
}

}  // namespace brevalo::service::authService
