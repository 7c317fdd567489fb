#pragma once
// Recovery codes: ten one-time codes shown once at set-up; the server keeps only their hashes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevalo::service::mfaService {

inline constexpr std::size_t kRecoveryCodeCount = 10;

// kRecoveryCodeCount new codes, each 16 characters of Crockford's base32 (80 bits) written in
// groups of four: "7kq3-m9xa-2hfp-tc4e". Nothing when the random source fails.
std::optional<std::vector<std::string>> NewRecoveryCodes();

// The code as typed, reduced to its 16 characters: ASCII letters folded to lower case, o read
// as 0 and i, l as 1, blanks and hyphens dropped. Nothing when what is left is not a code's form,
// so that no lookup runs on arbitrary text.
std::optional<std::string> NormalizeRecoveryCode(std::string_view typed);

// The stored form: 64 lower-case hex characters of SHA-256 over the normalized code.
std::string HashRecoveryCode(std::string_view normalized);

}  // namespace brevalo::service::mfaService
