#pragma once
// Authenticated encryption with AES-256-GCM: a sealed box is nonce (12 bytes) ‖ ciphertext ‖
// tag (16 bytes), so that one opaque value carries everything Open needs besides the key.
#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"

namespace crypto {

inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

// Encrypts plaintext under a 32-byte key with a fresh random nonce; aad is authenticated but
// not stored (the caller must give the same aad to Open). A key of another size is an error.
errors::Result<std::string> SealAesGcm(std::string_view key, std::string_view plaintext,
                                       std::string_view aad);
// The plaintext of a box made by SealAesGcm under the same key and aad; a wrong key, another
// aad, a box too short or any changed byte is an error and yields no plaintext.
errors::Result<std::string> OpenAesGcm(std::string_view key, std::string_view box,
                                       std::string_view aad);

}  // namespace crypto
