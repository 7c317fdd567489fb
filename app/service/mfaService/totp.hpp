#pragma once
// Authenticator codes (TOTP, RFC 6238) through liboath: SHA-1, 6 digits, 30-second steps,
// one step either side, and each step's code accepted once per account.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevalo::service::mfaService {

inline constexpr unsigned kTotpPeriod = 30;
inline constexpr unsigned kTotpDigits = 6;
inline constexpr unsigned kTotpWindow = 1;
// 160 bits, the size RFC 4226 recommends and authenticator apps expect.
inline constexpr std::size_t kTotpSecretBytes = 20;

// A new random secret of kTotpSecretBytes bytes; nothing when the random source fails.
std::optional<std::string> NewTotpSecret();

// RFC 4648 base32 of bytes, upper case, without padding (the form otpauth URIs carry).
std::string Base32Encode(std::string_view bytes);

// The code of the step containing unix_time (digits 6..8; the RFC's vectors use 8).
std::string TotpCode(std::string_view secret, std::int64_t unix_time,
                     unsigned digits = kTotpDigits);

enum class TotpCheck { kAccepted, kWrong, kReplayed };
struct TotpResult {
  TotpCheck check;
  // The time step the code belongs to, when it matched one in the window.
  std::uint64_t step = 0;
};

// Checks code (exactly kTotpDigits ASCII digits) against the steps around unix_time. A code
// whose step is not after last_step (the last step this account used) is kReplayed: a code is
// good once, and an older code never comes back after a newer one was used.
TotpResult CheckTotp(std::string_view secret, std::string_view code, std::int64_t unix_time,
                     std::optional<std::uint64_t> last_step);

// otpauth://totp/<issuer>:<account>?secret=…&issuer=…&algorithm=SHA1&digits=6&period=30
std::string OtpauthUri(std::string_view issuer, std::string_view account, std::string_view secret);

}  // namespace brevalo::service::mfaService
