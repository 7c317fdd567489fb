// Sealing and opening stored TOTP secrets.
#include "app/service/mfaService/secret_box.hpp"

#include "lib/crypto/aead.hpp"
#include "lib/crypto/crypto.hpp"

namespace brevalo::service::mfaService {
namespace {

// Turns TOTP secrets into sealed hex text and back with AES-GCM. Sealing and opening must build
// the same associated data from the account number, for example "totp-secret:42", so a box sealed
// for account 42 fails when opened for 43, and changing the prefix would make every stored box
// unreadable.
std::string Aad(std::uint64_t user_id) { return "totp-secret:" + std::to_string(user_id); }

}  // namespace

std::optional<std::string> ParseMfaKey(std::string_view hex) {
  // The length goes first: a shorter key in valid hex would otherwise decode without complaint.
  if (hex.size() != 2 * crypto::kAesGcmKeySize) return std::nullopt;
  return crypto::HexDecode(hex);
}

errors::Result<std::string> SealTotpSecret(std::string_view key, std::uint64_t user_id,
                                           std::string_view secret) {
  auto box = crypto::SealAesGcm(key, secret, Aad(user_id));
  if (!box) return errors::Fail(box.error());
  return crypto::HexEncode(*box);
}

errors::Result<std::string> OpenTotpSecret(std::string_view key, std::uint64_t user_id,
                                           std::string_view stored_hex) {
  auto box = crypto::HexDecode(stored_hex);
  if (!box) return errors::Fail(errors::Error::New("mfa: the stored secret is not hex"));
  return crypto::OpenAesGcm(key, *box, Aad(user_id));
}

}  // namespace brevalo::service::mfaService
