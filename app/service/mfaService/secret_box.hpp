#pragma once
// The TOTP secret at rest: AES-256-GCM under the AUTH_MFA_KEY, bound to its account so that
// a box copied onto another account's row does not open there.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"

namespace brevalo::service::mfaService {

// The 32-byte key from its setting: exactly 64 hex characters (either case). Nothing for any
// other text, empty included.
std::optional<std::string> ParseMfaKey(std::string_view hex);

// The secret sealed for account user_id, as lower-case hex (what the table stores).
errors::Result<std::string> SealTotpSecret(std::string_view key, std::uint64_t user_id,
                                           std::string_view secret);
// The secret of a stored box; another key, another account or a changed byte is an error.
errors::Result<std::string> OpenTotpSecret(std::string_view key, std::uint64_t user_id,
                                           std::string_view stored_hex);

}  // namespace brevalo::service::mfaService
