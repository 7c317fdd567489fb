#pragma once
// Small helpers over OpenSSL's libcrypto: random values, digests, HMAC, the one home of hex and
// base64 encoding in the project, and a comparison whose time does not depend on where two secrets
// differ.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"

namespace crypto {

// n bytes from the cryptographic random source.
errors::Result<std::string> RandomBytes(std::size_t n);
// nbytes random bytes written as 2*nbytes lower-case hexadecimal characters.
errors::Result<std::string> RandomHex(std::size_t nbytes);

// Lower-case hexadecimal encoding of arbitrary bytes.
std::string HexEncode(std::string_view bytes);
// The bytes of hexadecimal text (either case); nothing for an odd length or any other character.
std::optional<std::string> HexDecode(std::string_view hex);
// The raw SHA-256 (32 bytes) of data.
std::string Sha256(std::string_view data);
// Lower-case hexadecimal SHA-256 (64 characters) of data.
std::string Sha256Hex(std::string_view data);

enum class Algo { kSha256, kSha384, kSha512 };
// Raw HMAC bytes (32, 48 or 64) of data under key; nothing when OpenSSL fails, so that a
// failure can never pass for a MAC (an empty text would compare equal to an empty signature).
std::optional<std::string> Hmac(Algo algo, std::string_view key, std::string_view data);

// Base64url (RFC 4648 section 5) without padding, as JWS uses it.
std::string Base64UrlEncode(std::string_view bytes);
// Standard base64 (RFC 4648 section 4: '+', '/', '=' padding), as MIME, SMTP AUTH and CSP
// hashes use it; e.g. Base64Encode("ab") == "YWI=".
std::string Base64Encode(std::string_view bytes);
// Strict inverse of Base64UrlEncode: padding, characters outside the URL-safe alphabet,
// an impossible length (4k+1) or non-zero trailing bits give nothing.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// Equality whose running time depends only on the lengths, not on the contents.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace crypto
