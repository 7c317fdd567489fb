// Generation, normalization and hashing of recovery codes.
#include "app/service/mfaService/recovery_codes.hpp"

#include "lib/crypto/crypto.hpp"

namespace brevalo::service::mfaService {
namespace {

// Crockford's base32 alphabet: no i, l, o or u, so that a code read aloud or copied by hand
// survives; typed look-alikes are mapped back by NormalizeRecoveryCode.
constexpr std::string_view kAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
constexpr std::size_t kCodeChars = 16;

}  // namespace

std::optional<std::vector<std::string>> NewRecoveryCodes() {
  static_assert(kAlphabet.size() == 32);  // 5 bits of each random byte, without bias
  std::vector<std::string> codes;
  for (std::size_t n = 0; n < kRecoveryCodeCount; ++n) {
    auto bytes = crypto::RandomBytes(kCodeChars);
    if (!bytes) return std::nullopt;
    std::string code;
    for (std::size_t i = 0; i < kCodeChars; ++i) {
      if (i > 0 && i % 4 == 0) code.push_back('-');
      code.push_back(kAlphabet[static_cast<unsigned char>((*bytes)[i]) & 31]);
    }
    codes.push_back(std::move(code));
  }
  return codes;
}

std::optional<std::string> NormalizeRecoveryCode(std::string_view typed) {
  if (typed.size() > 64) return std::nullopt;
  std::string out;
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == 'o') c = '0';
    if (c == 'i' || c == 'l') c = '1';
    if (kAlphabet.find(c) == std::string_view::npos) return std::nullopt;
    out.push_back(c);
  }
  if (out.size() != kCodeChars) return std::nullopt;
  return out;
}

std::string HashRecoveryCode(std::string_view normalized) { return crypto::Sha256Hex(normalized); }

}  // namespace brevalo::service::mfaService
