// TOTP generation and checking over liboath.
#include "app/service/mfaService/totp.hpp"

#include <liboath/oath.h>

#include <cstdlib>
#include <mutex>

#include "lib/crypto/crypto.hpp"

namespace brevalo::service::mfaService {
namespace {

// liboath wants one oath_init before use; it is cheap and never undone.
void InitOath() {
  static std::once_flag once;
  std::call_once(once, [] { oath_init(); });
}

bool IsDigits(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Percent-encoding of an otpauth label or query value: unreserved characters stay, a blank is
// %20 (authenticator apps show a "+" as it is), every other byte %XX.
std::string UriEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char ch : s) {
    const bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                            (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.' ||
                            ch == '~' || ch == '@';
    if (unreserved) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> NewTotpSecret() {
  auto bytes = crypto::RandomBytes(kTotpSecretBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string Base32Encode(std::string_view bytes) {
  InitOath();
  char* out = nullptr;
  std::size_t len = 0;
  if (oath_base32_encode(bytes.data(), bytes.size(), &out, &len) != OATH_OK) return {};
  std::string text(out, len);
  std::free(out);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string TotpCode(std::string_view secret, std::int64_t unix_time, unsigned digits) {
  InitOath();
  char out[16] = {};
  if (oath_totp_generate(secret.data(), secret.size(), static_cast<time_t>(unix_time), kTotpPeriod,
                         0, digits, out) != OATH_OK)
    return {};
  return out;
}

TotpResult CheckTotp(std::string_view secret, std::string_view code, std::int64_t unix_time,
                     std::optional<std::uint64_t> last_step) {
  // liboath takes the number of digits from the code's length: fix it before asking.
  if (!IsDigits(code, kTotpDigits) || secret.empty()) return {TotpCheck::kWrong};
  InitOath();
  const std::string otp(code);
  int pos = 0;
  std::uint64_t step = 0;
  const int rc = oath_totp_validate3(secret.data(), secret.size(), static_cast<time_t>(unix_time),
                                     kTotpPeriod, 0, kTotpWindow, &pos, &step, otp.c_str());
  if (rc < 0) return {TotpCheck::kWrong};
  if (last_step && step <= *last_step) return {TotpCheck::kReplayed, step};
  return {TotpCheck::kAccepted, step};
}

std::string OtpauthUri(std::string_view issuer, std::string_view account, std::string_view secret) {
  std::string uri = "otpauth://totp/" + UriEscape(issuer) + ":" + UriEscape(account);
  uri += "?secret=" + std::string(secret);
  uri += "&issuer=" + UriEscape(issuer);
  uri += "&algorithm=SHA1&digits=6&period=30";
  return uri;
}

}  // namespace brevalo::service::mfaService
