// Authenticator codes, recovery codes, the sealed secret and the QR image.
#include <gtest/gtest.h>

#include <set>

#include "app/service/mfaService/qr_svg.hpp"
#include "app/service/mfaService/recovery_codes.hpp"
#include "app/service/mfaService/secret_box.hpp"
#include "app/service/mfaService/totp.hpp"

namespace {

namespace mfa = brevalo::service::mfaService;

// The 20-byte ASCII key that the RFC's SHA-1 rows are computed with.
const std::string kRfcSecret = "12345678901234567890";

// RFC 6238 appendix B, the SHA-1 rows.
TEST(Totp, Rfc6238Sha1Vectors) {
  // Codes are text because leading zeros count, as in "07081804". The last time does not fit in 32
  // bits, so it also checks that the time is not cut short.
  const std::pair<std::int64_t, const char*> cases[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& [t, code] : cases) {
    SCOPED_TRACE(t);
    EXPECT_EQ(mfa::TotpCode(kRfcSecret, t, 8), code);
    // The six-digit code is the same truncation's last six digits.
    EXPECT_EQ(mfa::TotpCode(kRfcSecret, t), std::string(code).substr(2));
  }
}

TEST(Totp, AcceptsOneStepEitherSideOnly) {
  // One second into its step: 37037037 * 30 is 1111111110. Shifts of 30 seconds therefore land
  // exactly one step away.
  const std::int64_t now = 1111111111;  // inside step 37037037
  const std::pair<std::int64_t, mfa::TotpCheck> cases[] = {
      {0, mfa::TotpCheck::kAccepted},  {-30, mfa::TotpCheck::kAccepted},
      {30, mfa::TotpCheck::kAccepted}, {-60, mfa::TotpCheck::kWrong},
      {60, mfa::TotpCheck::kWrong},
  };
  for (const auto& [offset, want] : cases) {
    SCOPED_TRACE(offset);
    // The code is made for the shifted time but checked at now, like one from a device whose clock
    // is off.
    const auto code = mfa::TotpCode(kRfcSecret, now + offset);
    const auto got = mfa::CheckTotp(kRfcSecret, code, now, std::nullopt);
    EXPECT_EQ(got.check, want);
    if (want == mfa::TotpCheck::kAccepted) {
      // The step reported is the one the code belongs to, not the current one: for -30 it is
      // 37037036. Replay checks depend on this.
      EXPECT_EQ(got.step, static_cast<std::uint64_t>((now + offset) / 30));
    }
  }
}

// The caller passes in the last step used, and only a later one is accepted. Here now starts step
// 41152263, so that step and 41152262 are replays afterwards, while 41152264 is new.
TEST(Totp, EachStepIsAcceptedOnceAndNeverAfterANewerOne) {
  const std::int64_t now = 1234567890;
  const auto current = mfa::TotpCode(kRfcSecret, now);
  const auto first = mfa::CheckTotp(kRfcSecret, current, now, std::nullopt);
  ASSERT_EQ(first.check, mfa::TotpCheck::kAccepted);
  // The same code again, still inside its window.
  EXPECT_EQ(mfa::CheckTotp(kRfcSecret, current, now + 5, first.step).check,
            mfa::TotpCheck::kReplayed);
  // The previous step's code is still in the window but older than the one used.
  EXPECT_EQ(mfa::CheckTotp(kRfcSecret, mfa::TotpCode(kRfcSecret, now - 30), now, first.step).check,
            mfa::TotpCheck::kReplayed);
  // The next step's code is new.
  EXPECT_EQ(
      mfa::CheckTotp(kRfcSecret, mfa::TotpCode(kRfcSecret, now + 30), now + 30, first.step).check,
      mfa::TotpCheck::kAccepted);
}

TEST(Totp, RefusesCodesOfTheWrongForm) {
  const std::int64_t now = 1234567890;
  const auto code = mfa::TotpCode(kRfcSecret, now);
  // liboath would check an 8-digit code as an 8-digit TOTP: only six digits are a code here.
  for (const std::string& bad :
       {std::string(""), code.substr(1), code + "0", mfa::TotpCode(kRfcSecret, now, 8),
        " " + code.substr(1), code.substr(0, 5) + "x", std::string("１２３４５６")}) {
    // Besides wrong lengths, this covers a space or a letter in place of a digit, and full-width
    // digits, which look right but are not ASCII.
    SCOPED_TRACE(bad);
    EXPECT_EQ(mfa::CheckTotp(kRfcSecret, bad, now, std::nullopt).check, mfa::TotpCheck::kWrong);
  }
}

TEST(Totp, SecretBase32AndOtpauthUri) {
  EXPECT_EQ(mfa::Base32Encode("foobar"), "MZXW6YTBOI");  // RFC 4648 section 10, unpadded
  const auto secret = mfa::NewTotpSecret();
  ASSERT_TRUE(secret);
  // 20 bytes are 160 bits, which at 5 bits a character make exactly 32 Base32 characters with no
  // padding.
  ASSERT_EQ(secret->size(), 20u);
  const auto b32 = mfa::Base32Encode(*secret);
  EXPECT_EQ(b32.size(), 32u);
  EXPECT_EQ(b32.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  // Spaces must become "%20", not "+", and the "+" in the address "%2B". The colon between issuer
  // and account stays literal, as it separates the two.
  EXPECT_EQ(mfa::OtpauthUri("Brevalo Portal", "a+b@example.com", "MZXW6YTBOI"),
            "otpauth://totp/Brevalo%20Portal:a%2Bb@example.com?secret=MZXW6YTBOI"
            "&issuer=Brevalo%20Portal&algorithm=SHA1&digits=6&period=30");
}

TEST(RecoveryCodes, TenDistinctCodesThatNormalizeToTheirHash) {
  const auto codes = mfa::NewRecoveryCodes();
  ASSERT_TRUE(codes);
  ASSERT_EQ(codes->size(), 10u);
  std::set<std::string> hashes;
  for (const auto& code : *codes) {
    SCOPED_TRACE(code);
    // Sixteen characters in groups of four, with three dashes between them.
    ASSERT_EQ(code.size(), 19u);
    EXPECT_EQ(code[4], '-');
    const auto n = mfa::NormalizeRecoveryCode(code);
    ASSERT_TRUE(n);
    // The hash is taken of the normalized form, so a code typed without dashes or in capitals
    // still leads to the same hash.
    const auto hash = mfa::HashRecoveryCode(*n);
    EXPECT_EQ(hash.size(), 64u);
    hashes.insert(hash);
  }
  // A set drops duplicates, so ten entries mean ten different codes.
  EXPECT_EQ(hashes.size(), 10u);
}

TEST(RecoveryCodes, NormalizationFoldsOnlyWhatIsTypedByHand) {
  const auto want = mfa::NormalizeRecoveryCode("7kq3-m9xa-2hfp-tc10");
  ASSERT_EQ(want, "7kq3m9xa2hfptc10");
  // Case, dashes and spaces do not matter, and look-alikes are folded: "I" and "l" become 1, "O"
  // and "o" become 0.
  for (const char* same :
       {"7KQ3-M9XA-2HFP-TC10", "7kq3 m9xa 2hfp tc10", "7kq3m9xa2hfptcIO", "7kq3m9xa2hfptclo"}) {
    SCOPED_TRACE(same);
    EXPECT_EQ(mfa::NormalizeRecoveryCode(same), want);
  }
  // These have 15 or 17 characters, or one outside the alphabet, such as "u". Without its tab the
  // last one would have 16 valid characters, so it shows that a tab is refused and not dropped
  // like a space.
  for (const char* bad : {"", "7kq3-m9xa-2hfp-tc1", "7kq3-m9xa-2hfp-tc100", "7kq3-m9xa-2hfp-tcu0",
                          "7kq3-m9xa-2hfp-tc1%", "7kq3\t9xa-2hfp-tc100"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(mfa::NormalizeRecoveryCode(bad), std::nullopt);
  }
}

TEST(SecretBox, RoundTripAndWrongKeyOrAccountRefused) {
  const auto key = mfa::ParseMfaKey(std::string(64, 'a'));
  ASSERT_TRUE(key);
  // Differs from the first key in its last hex digit only.
  const auto other = mfa::ParseMfaKey(std::string(63, 'a') + "b");
  const auto sealed = mfa::SealTotpSecret(*key, 42, kRfcSecret);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find(kRfcSecret), std::string::npos);
  EXPECT_EQ(mfa::OpenTotpSecret(*key, 42, *sealed).value(), kRfcSecret);
  EXPECT_FALSE(mfa::OpenTotpSecret(*other, 42, *sealed));
  // The account number is bound to the sealed value, so one copied to another account does not
  // open there.
  EXPECT_FALSE(mfa::OpenTotpSecret(*key, 43, *sealed));
  // Damage at the front, whether a lost character or two replaced ones, must also make opening
  // fail.
  EXPECT_FALSE(mfa::OpenTotpSecret(*key, 42, sealed->substr(1)));
  EXPECT_FALSE(mfa::OpenTotpSecret(*key, 42, "zz" + sealed->substr(2)));
}

TEST(SecretBox, KeySettingMustBe64HexCharacters) {
  // 64 hex characters give 32 bytes, and capitals are accepted.
  EXPECT_EQ(mfa::ParseMfaKey(std::string(32, '0') + std::string(32, 'F'))->size(), 32u);
  // The last two have the right length: one contains a "g", and the other starts with a space,
  // which must not be trimmed or skipped.
  for (const std::string& bad : {std::string(), std::string(62, 'a'), std::string(66, 'a'),
                                 std::string(63, 'a') + "g", " " + std::string(63, 'a')}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(mfa::ParseMfaKey(bad), std::nullopt);
  }
}

TEST(QrSvg, DrawsAQrCodeAndRefusesWhatDoesNotFit) {
  const auto svg = mfa::QrSvg("otpauth://totp/Brevalo:a@example.com?secret=MZXW6YTBOI");
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  EXPECT_NE(svg->find("<path fill=\"#000\" d=\"M"), std::string::npos);
  EXPECT_TRUE(svg->ends_with("</svg>"));
  // The largest QR code holds 2953 bytes, so 4000 cannot fit and no image may be returned.
  EXPECT_FALSE(mfa::QrSvg(std::string(4000, 'x')));
}

}  // namespace
