// Sealing and opening stored TOTP secrets.
#include "app/service/mfaService/secret_box.hpp"

#include "lib/crypto/aead.hpp"
#include "lib/crypto/crypto.hpp"

namespace brevalo::service::mfaService {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unhex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]);
    const int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string Aad(std::uint64_t user_id) { return "totp-secret:" + std::to_string(user_id); }

}  // namespace

std::optional<std::string> ParseMfaKey(std::string_view hex) {
  if (hex.size() != 2 * crypto::kAesGcmKeySize) return std::nullopt;
  return Unhex(hex);
}

errors::Result<std::string> SealTotpSecret(std::string_view key, std::uint64_t user_id,
                                           std::string_view secret) {
  auto box = crypto::SealAesGcm(key, secret, Aad(user_id));
  if (!box) return errors::Fail(box.error());
  return crypto::HexEncode(*box);
}

errors::Result<std::string> OpenTotpSecret(std::string_view key, std::uint64_t user_id,
                                           std::string_view stored_hex) {
  auto box = Unhex(stored_hex);
  if (!box) return errors::Fail(errors::Error::New("mfa: the stored secret is not hex"));
  return crypto::OpenAesGcm(key, *box, Aad(user_id));
}

}  // namespace brevalo::service::mfaService
