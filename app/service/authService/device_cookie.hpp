#pragma once
// Device cookies: a browser that signed in to an account before carries a token bound to that
// account, and gets a budget of failed sign-ins of its own, so that strangers who spend the
// account's budget (anyone may, by typing wrong passwords) do not lock its owner out (OWASP's
// "Slow brute force protection using device cookies").
//
// The value is "<nonce>.<mac>": 32 lower-case hex characters from the random source, then the
// base64url HMAC-SHA256 of the account's e-mail key and the nonce, under a key derived from
// AUTH_JWT_SECRET. Nothing is stored: the nonce names the device's failure count.
#include <optional>
#include <string>
#include <string_view>

namespace brevalo::service::authService {

// The cookie's name; it is HttpOnly and sent only to the auth endpoints.
inline constexpr std::string_view kDeviceCookieName = "device_token";

class DeviceCookies {
 public:
  // Switched off: issues nothing and recognises nothing.
  DeviceCookies() = default;
  // Keyed from secret (the JWT signing key: a setting, never a built-in key); an empty secret
  // switches them off.
  explicit DeviceCookies(std::string_view secret);

  bool Enabled() const { return !key_.empty(); }
  // A fresh value for the account with this e-mail key; nothing when off.
  std::optional<std::string> Issue(std::string_view account_key) const;
  // The nonce of value when it is a value this server issued for that account (compared in
  // constant time); nothing for anything else (another account's, altered, malformed).
  std::optional<std::string> Verify(std::string_view value, std::string_view account_key) const;

 private:
  std::optional<std::string> Mac(std::string_view account_key, std::string_view nonce) const;

  std::string key_;
};

}  // namespace brevalo::service::authService
