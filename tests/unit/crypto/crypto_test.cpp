/*
 * Pins hashing, HMAC, hex, both Base64 alphabets, random bytes and the equality check to published
 * vectors and to round trips. Encoders are compared with fixed text first, so that an encoder and
 * decoder sharing the same mistake cannot pass. Decoders must answer bad input with an empty
 * optional, not with a partial result.
 */
#include "lib/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

std::string Hex(const std::string& bytes) { return crypto::HexEncode(bytes); }

std::string Unhex(std::string_view hex) {
  std::string out;
  // Digits are taken in pairs, so an odd last digit would be dropped without notice; the literals
  // here have even lengths.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(crypto::Sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::Sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, Base64StandardKnownEncodings) {
  // RFC 4648 section 10 vectors, padded, plus bytes that differ between the two alphabets.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {Unhex("fbff"), "+/8="},
      {Unhex("fbefbe"), "++++"},
      {Unhex("ffffff"), "////"},
  };
  for (const auto& [raw, enc] : cases) {
    SCOPED_TRACE(enc);
    EXPECT_EQ(crypto::Base64Encode(raw), enc);
  }
  // Ties the raw digest to the hex form already checked against the vectors above.
  EXPECT_EQ(crypto::HexEncode(crypto::Sha256("abc")), crypto::Sha256Hex("abc"));
}

TEST(Crypto, HexDecodeIsTheStrictInverseOfHexEncode) {
  std::string all;
  // Covers NUL and the bytes from 0x80 up, which are negative where char is signed and go wrong if
  // used unmasked as an index or shifted.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(crypto::HexDecode(crypto::HexEncode(all)), all);
  // Digits of either case are accepted on input.
  EXPECT_EQ(crypto::HexDecode("0aFf"), std::string("\x0a\xff"));
  EXPECT_EQ(crypto::HexDecode(""), std::string());
  // Only "0g" has an even length, so it alone reaches the check of the digit itself; the others
  // can already fail on their length.
  for (const char* bad : {"0", "abc", "0g", " 0a", "0a "}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(crypto::HexDecode(bad), std::nullopt);
  }
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block size).
TEST(Crypto, HmacRfc4231) {
  // The three MACs are expected as lower-case hex, the form Hex gives.
  struct Case {
    std::string key, data, sha256, sha384, sha512;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59c"
       "faea9ea9076ede7f4af152e8b2fa9cb6",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
       "8e2240ca5e69e2c78b3239ecfab21649",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c6"
       "0c2ef6ab4030fe8296248df163f44952",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  // Each MAC twice, with another message under the same key in between: a context kept for
  // its key must start afresh every time, and a change of key or algorithm must be seen.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // The algorithm changes on each inner pass and the key on each outer one, so a kept context
    // meets both kinds of change.
    for (const auto& [algo, want] :
         {std::pair{crypto::Algo::kSha256, c.sha256}, std::pair{crypto::Algo::kSha384, c.sha384},
          std::pair{crypto::Algo::kSha512, c.sha512}}) {
      EXPECT_EQ(Hex(crypto::Hmac(algo, c.key, c.data).value()), want);
      // Feeds different data between two equal calls; state left over from it would alter the
      // second MAC.
      ASSERT_TRUE(crypto::Hmac(algo, c.key, "another message"));
      EXPECT_EQ(Hex(crypto::Hmac(algo, c.key, c.data).value()), want);
    }
  }
}

TEST(Crypto, RandomHexIsLowerHexOfRequestedLengthAndVaries) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto hex = crypto::RandomHex(32);
    ASSERT_TRUE(hex.has_value());
    // Two digits for each of the 32 bytes.
    ASSERT_EQ(hex->size(), 64u);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
    seen.insert(*hex);
  }
  // The set drops duplicates, so a size of 4 means that all draws differed. With 256 random bits a
  // chance repeat is not a practical concern.
  EXPECT_EQ(seen.size(), 4u);
  auto raw = crypto::RandomBytes(16);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 16u);
}

TEST(Crypto, Base64UrlKnownEncodingsRoundTrip) {
  // RFC 4648 section 10 vectors, unpadded, plus bytes that differ between the two alphabets.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {Unhex("fbff"), "-_8"},
      {Unhex("fbefbe"), "----"},
      {Unhex("ffffff"), "____"},
  };
  for (const auto& [raw, enc] : cases) {
    SCOPED_TRACE(enc);
    EXPECT_EQ(crypto::Base64UrlEncode(raw), enc);
    // The decoder returns an optional, so a refusal fails here as well as a wrong value.
    EXPECT_EQ(crypto::Base64UrlDecode(enc), raw);
  }
  std::string all;
  // 256 bytes are 85 groups of three and one byte over, so the encoding is 342 characters long and
  // ends in a two-character tail.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(crypto::Base64UrlDecode(crypto::Base64UrlEncode(all)), all);
}

TEST(Crypto, Base64UrlDecodeRejects) {
  const char* cases[] = {
      "Zg==",    // padding
      "Zm8=",    // padding
      "Zm9v+w",  // standard alphabet '+'
      "Zm9v/w",  // standard alphabet '/'
      "Zm 9v",   // blank
      "Zm9v\n",  // line break
      "Z",       // impossible length
      "Zh",      // non-zero trailing bits ("Zg" is the canonical form)
      "Zm9",     // non-zero trailing bits ("Zm8")
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    // In "Zg" the second character is 32, binary 100000, whose low four bits are left over and
    // zero. The "h" of "Zh" is 33 and leaves 0001, so accepting it would give one value two
    // spellings.
    EXPECT_EQ(crypto::Base64UrlDecode(c), std::nullopt);
  }
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(crypto::ConstantTimeEqual("", ""));
  EXPECT_TRUE(crypto::ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(crypto::ConstantTimeEqual("secret", "secreT"));
  // A common prefix is not enough: the lengths must match too.
  EXPECT_FALSE(crypto::ConstantTimeEqual("secret", "secret2"));
  // The explicit length of 3 keeps the bytes after the NUL. Built from the bare literals, both
  // views would be just "a" and compare equal.
  EXPECT_FALSE(crypto::ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
