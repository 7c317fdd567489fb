#include "lib/crypto/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <climits>

#include "lib/text/ascii.hpp"

namespace crypto {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse table of the URL-safe alphabet; -1 marks every byte outside it.
constexpr std::array<short, 256> MakeB64UrlTable() {
  std::array<short, 256> table{};
  for (auto& v : table) v = -1;
  for (short i = 0; i < 64; ++i) table[static_cast<unsigned char>(kB64Url[i])] = i;
  return table;
}
constexpr auto kB64UrlTable = MakeB64UrlTable();

}  // namespace

errors::Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int; larger requests are filled in chunks.
  std::size_t done = 0;
  while (done < n) {
    const std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) !=
        1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      return errors::Fail(errors::Error::New(std::string("crypto/rand: ") + buf));
    }
    done += chunk;
  }
  return out;
}

errors::Result<std::string> RandomHex(std::size_t nbytes) {
  auto bytes = RandomBytes(nbytes);
  if (!bytes) return errors::Fail(bytes.error());
  return HexEncode(*bytes);
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0x0f]);
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = text::HexDigitValue(hex[i]);
    const int lo = text::HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string Sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

namespace {

const char* DigestName(Algo algo) {
  switch (algo) {
    case Algo::kSha384:
      return "SHA384";
    case Algo::kSha512:
      return "SHA512";
    case Algo::kSha256:
      break;
  }
  return "SHA256";
}

// The HMAC context of this thread, keyed for the last algorithm and key it was asked for.
// Setting one up fetches the algorithm from the provider (under a lock all threads share) and
// hashes the key into HMAC's inner and outer pads; per call that cost more than the MAC of a
// token itself. A keyed context is set up once and then only restarted under its key.
struct KeyedMac {
  KeyedMac() = default;
  KeyedMac(const KeyedMac&) = delete;
  KeyedMac& operator=(const KeyedMac&) = delete;
  ~KeyedMac() { Forget(); }
  void Forget() {
    EVP_MAC_CTX_free(ctx);
    ctx = nullptr;
    OPENSSL_cleanse(key.data(), key.size());
    key.clear();
  }
  Algo algo = Algo::kSha256;
  std::string key;
  EVP_MAC_CTX* ctx = nullptr;
};
thread_local KeyedMac t_mac;

EVP_MAC* HmacMethod() {
  static EVP_MAC* const method = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return method;
}

// t_mac ready for a new MAC of algo under key; false when OpenSSL fails.
bool Ready(KeyedMac& m, Algo algo, std::string_view key) {
  if (m.ctx && m.algo == algo && m.key == key) return EVP_MAC_init(m.ctx, nullptr, 0, nullptr) == 1;
  m.Forget();
  EVP_MAC* method = HmacMethod();
  if (!method) return false;
  m.ctx = EVP_MAC_CTX_new(method);
  if (!m.ctx) return false;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                          const_cast<char*>(DigestName(algo)), 0),
                         OSSL_PARAM_construct_end()};
  static const unsigned char kNoKey = 0;
  const auto* bytes = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(m.ctx, bytes, key.size(), params) != 1) {
    m.Forget();
    return false;
  }
  m.algo = algo;
  m.key.assign(key);
  return true;
}

}  // namespace

std::optional<std::string> Hmac(Algo algo, std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  KeyedMac& m = t_mac;
  // A failure (allocation, provider) or an empty MAC is no MAC at all.
  if (!Ready(m, algo, key) ||
      EVP_MAC_update(m.ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1 ||
      EVP_MAC_final(m.ctx, md, &len, sizeof md) != 1 || len == 0) {
    m.Forget();
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

namespace {

// Base64 of bytes in the given 64-character alphabet, padded with '=' to a multiple of four
// when pad is set.
std::string Base64(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned v = at(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
  }
  while (pad && out.size() % 4 != 0) out.push_back('=');
  return out;
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) { return Base64(bytes, kB64Url, false); }

std::string Base64Encode(std::string_view bytes) { return Base64(bytes, kB64Std, true); }

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (const unsigned char c : text) {
    const int v = static_cast<int>(kB64UrlTable[c]);
    if (v < 0) return std::nullopt;
    acc = ((acc << 6) | static_cast<unsigned>(v)) & 0xfff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Left-over bits must be zero, so that every byte string has exactly one encoding
  // (a token with an altered last character must not decode to the same signature).
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace crypto
