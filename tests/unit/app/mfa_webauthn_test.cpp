// Passkey verification against a software authenticator: P-256 keys from OpenSSL, CBOR from
// libcbor, laid out as a browser sends them (credential.toJSON()).
#include <cbor.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>

#include "app/service/mfaService/webauthn.hpp"
#include "lib/crypto/crypto.hpp"
#include "tests/support/soft_authenticator.hpp"

namespace {

namespace mfa = brevalo::service::mfaService;
using softauth::B64;
using softauth::Sha256;
using softauth::Unhex;

// The bare host name that every authenticator in these tests is bound to unless a case passes
// another one. The origin below is the same host with its scheme, and the two are checked
// separately: one sits in the authenticator data, the other in the client data.
const char* kRpId = "portal.example.com";
const char* kOrigin = "https://portal.example.com";

// Two origins are accepted for the one id, so a test can use the localhost origin to get different
// client data that is still permitted.
const mfa::RelyingParty kRp{kRpId, {kOrigin, "http://localhost:5173"}};
// Bit 0 (0x01) says the user was present and bit 2 (0x04) that the user was verified. The cases
// below drop one of them by passing 0x04 or 0x01 alone.
constexpr std::uint8_t kUpUv = 0x05;

// Each test gets a new authenticator, challenge and user handle, and starts with a credential
// registered at counter 1. Registration and sign-in both answer the same challenge_, which the
// verifying calls take as an argument.
class WebAuthn : public ::testing::Test {
 protected:
  // Registers the authenticator's credential and keeps it as the server would.
  void SetUp() override {
    const auto cdj = auth_.ClientData("webauthn.create", challenge_);
    const auto ad = auth_.AuthData(kUpUv, 1, true);
    auto reg = mfa::ParseRegistration(
        auth_.RegistrationJson(cdj, auth_.AttestationObject(ad, cdj, false)));
    ASSERT_TRUE(reg) << reg.error().Text();
    // The last argument says whether user verification is required; it is off here although the
    // flags carry both bits.
    auto cred = mfa::VerifyRegistration(kRp, challenge_, *reg, false);
    ASSERT_TRUE(cred) << cred.error().Text();
    // The user handle comes from the fixture, since the registration result supplies the other
    // four fields only. Sign-in compares against it later.
    stored_ = {cred->id, user_handle_, cred->alg, cred->public_key, cred->sign_count};
  }

  // Runs one complete sign-in against stored_. A parse failure and a refused verification come
  // back through the same result, so a test that cares which one happened has to look at the
  // error. The new counter is not written to stored_, so consecutive calls in one test are all
  // measured against the same stored count.
  errors::Result<mfa::AssertionResult> Get(std::uint8_t flags, std::uint32_t count,
                                           bool require_uv = true) {
    const auto cdj = auth_.ClientData("webauthn.get", challenge_);
    const auto ad = auth_.AuthData(flags, count, false);
    // A WebAuthn signature covers the authenticator data followed by the SHA-256 of the client
    // data, in that order.
    auto a = mfa::ParseAssertion(
        auth_.AssertionJson(cdj, ad, auth_.Sign(ad + Sha256(cdj)), user_handle_));
    if (!a) return errors::Fail(a.error());
    return mfa::VerifyAssertion(kRp, challenge_, *a, stored_, require_uv);
  }

  softauth::Authenticator auth_{kRpId, kOrigin};
  std::string challenge_ = crypto::RandomBytes(32).value();
  std::string user_handle_ = crypto::RandomBytes(32).value();
  mfa::StoredCredential stored_;
};

TEST_F(WebAuthn, RegistrationYieldsTheKeyAndCounter) {
  EXPECT_EQ(stored_.id, auth_.Id());
  EXPECT_EQ(stored_.alg, mfa::kCoseEs256);
  // A P-256 point has two 32-byte coordinates, so 64 bytes leave no room for the leading format
  // byte of an uncompressed point.
  EXPECT_EQ(stored_.public_key.size(), 64u);
  EXPECT_EQ(stored_.sign_count, 1u);
}

TEST_F(WebAuthn, PackedSelfAttestationIsVerified) {
  const auto cdj = auth_.ClientData("webauthn.create", challenge_);
  const auto ad = auth_.AuthData(kUpUv, 0, true);
  auto good =
      mfa::ParseRegistration(auth_.RegistrationJson(cdj, auth_.AttestationObject(ad, cdj, true)));
  ASSERT_TRUE(good);
  auto cred = mfa::VerifyRegistration(kRp, challenge_, *good, true);
  ASSERT_TRUE(cred) << cred.error().Text();
  EXPECT_EQ(cred->fmt, "packed");
  // The statement signed over other client data does not verify.
  const auto other = auth_.ClientData("webauthn.create", challenge_, "http://localhost:5173");
  // The statement is made over the localhost client data while the JSON carries the first one.
  // Both origins are accepted, so the mismatch between signature and data is what is left to
  // refuse.
  auto bad =
      mfa::ParseRegistration(auth_.RegistrationJson(cdj, auth_.AttestationObject(ad, other, true)));
  ASSERT_TRUE(bad);
  EXPECT_FALSE(mfa::VerifyRegistration(kRp, challenge_, *bad, true));
}

TEST_F(WebAuthn, RegistrationRefusals) {
  // The defaults describe a valid registration and each case overrides one field, so a refusal can
  // be traced to that field.
  struct Case {
    const char* name;
    std::string type = "webauthn.create";
    std::string origin = kOrigin;
    std::string rp_id = kRpId;
    std::uint8_t flags = kUpUv;
    bool other_challenge = false;
  };
  const Case cases[] = {
      {.name = "a get ceremony", .type = "webauthn.get"},
      {.name = "another origin", .origin = "https://evil.example.com"},
      {.name = "another rp id", .rp_id = "evil.example.com"},
      {.name = "no user presence", .flags = 0x04},
      {.name = "no user verification though required", .flags = 0x01},
      {.name = "another challenge", .other_challenge = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The authenticator answers a random challenge here, while verification below still expects
    // challenge_.
    const std::string challenge = c.other_challenge ? crypto::RandomBytes(32).value() : challenge_;
    const auto cdj = auth_.ClientData(c.type, challenge, c.origin);
    const auto ad = auth_.AuthData(c.flags, 1, true, c.rp_id);
    auto reg = mfa::ParseRegistration(
        auth_.RegistrationJson(cdj, auth_.AttestationObject(ad, cdj, false)));
    // Parsing has to succeed, otherwise the refusal below would say nothing about verification.
    ASSERT_TRUE(reg);
    EXPECT_FALSE(mfa::VerifyRegistration(kRp, challenge_, *reg, true));
  }
}

TEST_F(WebAuthn, AssertionWithUserVerificationSignsIn) {
  auto ok = Get(kUpUv, 2);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->sign_count, 2u);
  EXPECT_TRUE(ok->user_verified);
  // As a second factor user presence is enough.
  EXPECT_TRUE(Get(0x01, 3, false));
  // The flags and the count are the same as in the accepted call above, and the stored count is
  // still 1, so only the required verification can make the difference.
  EXPECT_FALSE(Get(0x01, 3, true));
}

TEST_F(WebAuthn, CounterMustMoveForwardUnlessBothAreZero) {
  stored_.sign_count = 5;
  // With 5 stored, an equal count, a lower one and a drop to zero are all refused; 6 is the first
  // that passes.
  for (const std::uint32_t count : {5u, 4u, 0u}) {
    SCOPED_TRACE(count);
    auto got = Get(kUpUv, count);
    ASSERT_FALSE(got);
    // The error itself is compared, so a refusal for some other reason does not pass for a counter
    // check.
    EXPECT_TRUE(errors::Is(got.error(), mfa::ErrSignCountWentBack()));
  }
  EXPECT_TRUE(Get(kUpUv, 6));
  stored_.sign_count = 0;
  // Authenticators without a counter report zero each time, so zero after zero has to be accepted.
  EXPECT_TRUE(Get(kUpUv, 0));
}

TEST_F(WebAuthn, AssertionRefusals) {
  const auto cdj = auth_.ClientData("webauthn.get", challenge_);
  const auto ad = auth_.AuthData(kUpUv, 2, false);
  const auto sig = auth_.Sign(ad + Sha256(cdj));
  // The challenge is the one the server expects, which need not be the one inside cdj.
  struct Case {
    const char* name;
    std::string cdj, ad, sig, user_handle;
    std::string challenge;
  };
  std::string flipped = sig;
  // In a DER-encoded ECDSA signature the third byte from the end lies inside the second integer,
  // so the lengths stay valid and only the value is wrong.
  flipped[flipped.size() - 3] ^= 1;
  const auto evil_cdj = auth_.ClientData("webauthn.get", challenge_, "https://evil.example.com");
  const auto evil_ad = auth_.AuthData(kUpUv, 2, false, "evil.example.com");
  const auto create_cdj = auth_.ClientData("webauthn.create", challenge_);
  const auto no_up = auth_.AuthData(0x04, 2, false);
  // Where client data or authenticator data is changed, the signature is made anew over the
  // changed bytes. It is therefore valid, and the refusal has to come from the check of the field
  // itself. The count of 2 is above the stored 1 in all of them, so the counter is no reason
  // either.
  const Case cases[] = {
      {"a replayed challenge (the server now expects another)", cdj, ad, sig, user_handle_,
       crypto::RandomBytes(32).value()},
      {"another origin", evil_cdj, ad, auth_.Sign(ad + Sha256(evil_cdj)), user_handle_, challenge_},
      {"another rp id", cdj, evil_ad, auth_.Sign(evil_ad + Sha256(cdj)), user_handle_, challenge_},
      {"a create ceremony", create_cdj, ad, auth_.Sign(ad + Sha256(create_cdj)), user_handle_,
       challenge_},
      {"no user presence", cdj, no_up, auth_.Sign(no_up + Sha256(cdj)), user_handle_, challenge_},
      {"a flipped signature byte", cdj, ad, flipped, user_handle_, challenge_},
      {"a signature over other data", cdj, ad, auth_.Sign(ad), user_handle_, challenge_},
      {"another account's user handle", cdj, ad, sig, crypto::RandomBytes(32).value(), challenge_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = mfa::ParseAssertion(auth_.AssertionJson(c.cdj, c.ad, c.sig, c.user_handle));
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_FALSE(mfa::VerifyAssertion(kRp, c.challenge, *a, stored_, true));
  }
  // Another account's credential: the assertion names a different id than the stored one.
  softauth::Authenticator other{kRpId, kOrigin};
  // Challenge, origin and user handle all match the stored account; the id and the key are those
  // of the second authenticator.
  auto a =
      mfa::ParseAssertion(other.AssertionJson(cdj, ad, other.Sign(ad + Sha256(cdj)), user_handle_));
  ASSERT_TRUE(a);
  EXPECT_FALSE(mfa::VerifyAssertion(kRp, challenge_, *a, stored_, true));
}

TEST(WebAuthnRs256, RegistersSignsInAndRefusesABadSignature) {
  softauth::Authenticator rsa(kRpId, kOrigin, /*rsa=*/true);
  const std::string challenge = crypto::RandomBytes(32).value();
  for (const bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "packed self-attestation" : "none");
    const auto cdj = rsa.ClientData("webauthn.create", challenge);
    const auto ad = rsa.AuthData(kUpUv, 0, true);
    auto reg =
        mfa::ParseRegistration(rsa.RegistrationJson(cdj, rsa.AttestationObject(ad, cdj, packed)));
    ASSERT_TRUE(reg);
    auto cred = mfa::VerifyRegistration(kRp, challenge, *reg, true);
    ASSERT_TRUE(cred) << cred.error().Text();
    EXPECT_EQ(cred->alg, mfa::kCoseRs256);
    EXPECT_EQ(cred->public_key.size(), 259u);  // n (256) and e (3)
    // Stored count and asserted count are both 0, the one case in which the counter need not grow.
    const mfa::StoredCredential stored{cred->id, "handle", cred->alg, cred->public_key, 0};
    const auto get = rsa.ClientData("webauthn.get", challenge);
    const auto gad = rsa.AuthData(kUpUv, 0, false);
    std::string sig = rsa.Sign(gad + Sha256(get));
    auto a = mfa::ParseAssertion(rsa.AssertionJson(get, gad, sig, "handle"));
    ASSERT_TRUE(a);
    EXPECT_TRUE(mfa::VerifyAssertion(kRp, challenge, *a, stored, true));
    sig[10] ^= 1;
    // The assertion has to be parsed again, because the earlier one was built from the signature
    // before the flip.
    a = mfa::ParseAssertion(rsa.AssertionJson(get, gad, sig, "handle"));
    ASSERT_TRUE(a);
    EXPECT_FALSE(mfa::VerifyAssertion(kRp, challenge, *a, stored, true));
  }
}

TEST(WebAuthnParse, MalformedCredentialsAreErrorsNotCrashes) {
  // Every text goes through both parsers. The last two are shaped for one ceremony each, the first
  // of them for registration and the other for sign-in, and still have to fail in both.
  const char* cases[] = {
      "",
      "[]",
      "{\"type\":\"public-key\"}",
      "{\"id\":\"AA\",\"rawId\":\"AB\",\"type\":\"public-key\",\"response\":{}}",
      "{\"id\":\"AA\",\"rawId\":\"AA\",\"type\":\"other\",\"response\":{}}",
      "{\"id\":\"AA\",\"rawId\":\"AA\",\"type\":\"public-key\",\"response\":{\"clientDataJSON\":"
      "\"e30\",\"attestationObject\":\"oA\"}}",
      "{\"id\":\"AA\",\"rawId\":\"AA\",\"type\":\"public-key\",\"response\":{\"clientDataJSON\":"
      "\"not base64!\",\"authenticatorData\":\"AA\",\"signature\":\"AA\"}}",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(mfa::ParseRegistration(c));
    EXPECT_FALSE(mfa::ParseAssertion(c));
  }
  // A registration whose attestation object is junk CBOR parses but does not verify.
  const std::string cdj = "{\"type\":\"webauthn.create\",\"challenge\":\"AAAA\",\"origin\":\"" +
                          std::string(kOrigin) + "\"}";
  // An empty map, a map that announces three pairs but stops after its first key, and two break
  // codes with nothing to end. The literal is split before "fmt" because f is a hex digit and
  // would otherwise be read as part of the \x63 escape.
  for (const std::string& att : {std::string("\xa0"),
                                 std::string("\xa3\x63"
                                             "fmt"),
                                 std::string("\xff\xff")}) {
    const std::string json =
        "{\"id\":\"AA\",\"rawId\":\"AA\",\"type\":\"public-key\",\"response\":"
        "{\"clientDataJSON\":\"" +
        B64(cdj) + "\",\"attestationObject\":\"" + B64(att) + "\"}}";
    auto reg = mfa::ParseRegistration(json);
    ASSERT_TRUE(reg) << reg.error().Text();
    // The expected challenge is the three bytes that AAAA stands for in base64, and type and
    // origin are acceptable too, which leaves the attestation object as the cause of the refusal.
    EXPECT_FALSE(mfa::VerifyRegistration(kRp, Unhex("000000"), *reg, false));
  }
}

}  // namespace
