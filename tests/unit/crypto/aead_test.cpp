/*
 * Checks AES-GCM sealing and opening on boxes laid out as nonce, ciphertext and tag. A fixed
 * vector tests opening alone; the other tests seal under a random key, then open the box intact or
 * with one thing changed.
 */
#include "lib/crypto/aead.hpp"

#include <gtest/gtest.h>

#include "lib/crypto/crypto.hpp"

namespace {

std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The GCM specification's test case 14 (256-bit zero key, zero nonce, one zero block), laid out
// as nonce ‖ ciphertext ‖ tag: Open must agree with an independent implementation.
TEST(AesGcm, OpensKnownVector) {
  const std::string key(32, '\0');
  const std::string box = std::string(12, '\0') + Unhex("cea7403d4d606b6e074ec5d3baf39d18") +
                          Unhex("d0d1c8a799996bf0265b98b5d48ab919");
  auto plain = crypto::OpenAesGcm(key, box, "");
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(*plain, std::string(16, '\0'));
}

TEST(AesGcm, RoundTripsAndUsesAFreshNonce) {
  const std::string key = crypto::RandomBytes(32).value();
  for (const std::string& plain :
       {std::string(), std::string("twenty bytes secret!"), std::string(1000, 'x')}) {
    SCOPED_TRACE(plain.size());
    auto a = crypto::SealAesGcm(key, plain, "account:7");
    auto b = crypto::SealAesGcm(key, plain, "account:7");
    ASSERT_TRUE(a && b);
    // The box adds a 12-byte nonce and a 16-byte tag, so an empty plaintext still gives 28 bytes.
    EXPECT_EQ(a->size(), plain.size() + 28);
    // Key, text and AAD are equal, so only differing nonces can make the boxes differ.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(crypto::OpenAesGcm(key, *a, "account:7").value(), plain);
  }
}

TEST(AesGcm, RefusesWrongKeyAadTamperingAndBadSizes) {
  const std::string key = crypto::RandomBytes(32).value();
  const std::string box = crypto::SealAesGcm(key, "secret", "account:7").value();
  std::string other_key = key;
  other_key[31] ^= 1;
  EXPECT_FALSE(crypto::OpenAesGcm(other_key, box, "account:7"));
  EXPECT_FALSE(crypto::OpenAesGcm(key, box, "account:8"));
  // The box has 34 bytes: nonce at 0 to 11, ciphertext at 12 to 17, tag at 18 to 33. A flipped bit
  // in each must be noticed.
  for (std::size_t i = 0; i < box.size(); ++i) {
    std::string bad = box;
    bad[i] ^= 0x80;
    SCOPED_TRACE(i);
    EXPECT_FALSE(crypto::OpenAesGcm(key, bad, "account:7"));
  }
  // One byte short of nonce plus tag.
  EXPECT_FALSE(crypto::OpenAesGcm(key, box.substr(0, 27), "account:7"));
  EXPECT_FALSE(crypto::SealAesGcm(key.substr(0, 16), "secret", ""));
  EXPECT_FALSE(crypto::OpenAesGcm(key.substr(0, 16), box, "account:7"));
}

}  // namespace
