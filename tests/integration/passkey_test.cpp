// Passkeys through the real server and MariaDB, made by a software authenticator: registration
// and passwordless sign-in, and the attacks on them: a replayed challenge or assertion, another
// origin or relying party, a signature counter that goes back, no user verification, and
// another account's credential and passkey ids.
#include "tests/integration/auth_server_test.hpp"
#include "tests/support/soft_authenticator.hpp"

namespace {

using namespace authit;
namespace json = boost::json;

constexpr const char* kPassword = "Secret12345";
const std::string kAuth = "/api/v1/public/auth";
// kBaseURL's host and origin: the relying party the server derives from APP_BASE_URL.
constexpr const char* kRpId = "portal.test";

class PasskeyTest : public AuthServer {
 protected:
  void SetUp() override { Boot({{"AUTH_MFA_KEY", std::string(64, '7')}}); }

  support::Response Send(std::string method, std::string_view path, std::string body,
                         const std::string& bearer = "") {
    support::Request req;
    req.method = std::move(method);
    req.url = URL(kAuth + std::string(path));
    req.body = std::move(body);
    req.headers.emplace_back("Content-Type", "application/json");
    if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
    auto r = support::Http::Do(req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : support::Response{};
  }

  std::string Access(const std::string& email) {
    auto r = Login(email, kPassword);
    EXPECT_EQ(r.status, 200) << r.body;
    return Str(json::parse(r.body).as_object(), "access_token");
  }

  // The challenge (raw) of a set of options.
  static std::string ChallengeOf(const support::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    const auto o = json::parse(r.body).at("publicKey").as_object();
    return crypto::Base64UrlDecode(Str(o, "challenge")).value_or("");
  }

  // Registers auth's credential for the account of bearer; returns the answer.
  support::Response Register(softauth::Authenticator& auth, const std::string& bearer,
                             std::string* user_handle = nullptr) {
    auto options = Send("POST", "/webauthn/register/options", "{}", bearer);
    const std::string challenge = ChallengeOf(options);
    if (user_handle) {
      const auto user = json::parse(options.body).at("publicKey").at("user").as_object();
      *user_handle = crypto::Base64UrlDecode(Str(user, "id")).value_or("");
    }
    const auto cdj = auth.ClientData("webauthn.create", challenge);
    const auto ad = auth.AuthData(0x05, 1, true);
    const auto reg = auth.RegistrationJson(cdj, auth.AttestationObject(ad, cdj, false));
    return Send("POST", "/webauthn/register", R"({"name":"Key","credential":)" + reg + "}", bearer);
  }

  // An assertion by auth for a fresh login challenge; origin, rp id, flags and counter as given.
  std::string Assertion(softauth::Authenticator& auth, const std::string& user_handle,
                        std::uint32_t count, std::uint8_t flags = 0x05,
                        std::string_view origin = {}, std::string_view rp_id = {}) {
    const std::string challenge = ChallengeOf(Send("POST", "/webauthn/login/options", "{}"));
    const auto cdj = auth.ClientData("webauthn.get", challenge, origin);
    const auto ad = auth.AuthData(flags, count, false, rp_id);
    return auth.AssertionJson(cdj, ad, auth.Sign(ad + softauth::Sha256(cdj)), user_handle);
  }

  support::Response PasskeyLogin(const std::string& assertion) {
    return Send("POST", "/webauthn/login", R"({"credential":)" + assertion + "}");
  }

  int64_t Events(uint64_t id, const std::string& type) {
    auto row = db_->Sql().First(
        "SELECT COUNT(*) AS n FROM orbo_security_events WHERE customer_id = ? AND type = ?",
        {id, type});
    return row ? row->Int("n") : -1;
  }
};

TEST_F(PasskeyTest, RegisterThenSignInWithoutAPasswordAndTheAttacksOnIt) {
  const uint64_t ada = Insert("ada@example.com", kPassword);
  const std::string access = Access("ada@example.com");
  softauth::Authenticator key(kRpId, kBaseURL);
  std::string handle;

  // The options: this relying party, an opaque user handle, both algorithms, nothing excluded.
  auto options = Send("POST", "/webauthn/register/options", "{}", access);
  const auto pk = json::parse(options.body).at("publicKey").as_object();
  EXPECT_EQ(pk.at("rp").at("id"), kRpId);
  EXPECT_EQ(pk.at("pubKeyCredParams"),
            json::parse(R"([{"type":"public-key","alg":-7},{"type":"public-key","alg":-257}])"));
  EXPECT_EQ(pk.at("authenticatorSelection").at("residentKey"), "preferred");
  EXPECT_TRUE(pk.at("excludeCredentials").as_array().empty());
  EXPECT_EQ(crypto::Base64UrlDecode(Str(pk, "challenge")).value_or("").size(), 32u);
  const std::string user_id = Str(pk.at("user").as_object(), "id");
  // 32 random bytes: neither the address nor the row id.
  EXPECT_EQ(crypto::Base64UrlDecode(user_id).value_or("").size(), 32u);
  EXPECT_EQ(Str(pk.at("user").as_object(), "name"), "ada@example.com");

  auto added = Register(key, access, &handle);
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string passkey_id = Str(json::parse(added.body).as_object(), "id");
  EXPECT_EQ(handle, crypto::Base64UrlDecode(user_id).value());
  // The same handle every time; the credential is excluded from the next options.
  auto again = json::parse(Send("POST", "/webauthn/register/options", "{}", access).body);
  EXPECT_EQ(again.at("publicKey").at("user").at("id").as_string(), user_id);
  EXPECT_EQ(again.at("publicKey").at("excludeCredentials").as_array().size(), 1u);
  EXPECT_EQ(Events(ada, "passkey_added"), 1);

  // Passwordless sign-in: the token pair and cookies, as login gives them.
  const std::string good = Assertion(key, handle, 2);
  auto in = PasskeyLogin(good);
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_FALSE(CookieOf(in, "refresh_token").empty());
  EXPECT_EQ(Str(json::parse(in.body).at("user").as_object(), "email"), "ada@example.com");

  // The same assertion again: its challenge was used.
  EXPECT_EQ(PasskeyLogin(good).body, ErrorBody("error.err_passkey_challenge"));
  // Another origin, another relying party, no user verification: refused.
  EXPECT_EQ(PasskeyLogin(Assertion(key, handle, 3, 0x05, "https://evil.example")).body,
            ErrorBody("error.err_passkey_invalid"));
  EXPECT_EQ(PasskeyLogin(Assertion(key, handle, 3, 0x05, {}, "evil.example")).body,
            ErrorBody("error.err_passkey_invalid"));
  EXPECT_EQ(PasskeyLogin(Assertion(key, handle, 3, 0x01)).body,
            ErrorBody("error.err_passkey_invalid"));
  // A challenge the server never gave.
  {
    const auto cdj = key.ClientData("webauthn.get", crypto::RandomBytes(32).value());
    const auto ad = key.AuthData(0x05, 3, false);
    EXPECT_EQ(
        PasskeyLogin(key.AssertionJson(cdj, ad, key.Sign(ad + softauth::Sha256(cdj)), handle)).body,
        ErrorBody("error.err_passkey_challenge"));
  }
  // A counter that goes back (a cloned authenticator): refused, recorded, and mailed.
  const int mails = relay_->Count();
  EXPECT_EQ(PasskeyLogin(Assertion(key, handle, 2)).body, ErrorBody("error.err_passkey_invalid"));
  EXPECT_EQ(Events(ada, "passkey_counter_regression"), 1);
  EXPECT_TRUE(relay_->Message(mails + 1));
  // The counter kept its value: the next real assertion still signs in.
  EXPECT_EQ(PasskeyLogin(Assertion(key, handle, 3)).status, 200);

  // Another account sees nothing of Ada's passkey and cannot use it.
  Insert("bob@example.com", kPassword);
  const std::string bob = Access("bob@example.com");
  const std::string path = "/webauthn/credentials/" + passkey_id;
  EXPECT_EQ(Send("DELETE", path, "", bob).body, ErrorBody("error.err_passkey_not_found"));
  EXPECT_EQ(Send("PATCH", path, R"({"name":"Mine"})", bob).body,
            ErrorBody("error.err_passkey_not_found"));
  EXPECT_EQ(Send("DELETE", "/webauthn/credentials/" + std::string(32, 'f'), "", bob).body,
            ErrorBody("error.err_passkey_not_found"));
  EXPECT_EQ(Send("GET", "/webauthn/credentials", "", bob).body, R"({"credentials":[]})");
  // Bob's second step answered with Ada's passkey.
  softauth::Authenticator bobs_key(kRpId, kBaseURL);
  std::string bob_handle;
  ASSERT_EQ(Register(bobs_key, bob, &bob_handle).status, 201);
  auto step = Login("bob@example.com", kPassword);
  const std::string token = Str(json::parse(step.body).as_object(), "mfa_token");
  EXPECT_EQ(json::parse(step.body).at("methods"), json::parse(R"(["webauthn"])"));
  auto crossed = Send("POST", "/mfa/verify",
                      R"({"mfa_token":")" + token + R"(","method":"webauthn","credential":)" +
                          Assertion(key, handle, 4) + "}");
  EXPECT_EQ(crossed.body, ErrorBody("error.err_passkey_invalid"));
  auto own = Send("POST", "/mfa/verify",
                  R"({"mfa_token":")" + token + R"(","method":"webauthn","credential":)" +
                      Assertion(bobs_key, bob_handle, 2, 0x01) + "}");
  EXPECT_EQ(own.status, 200) << "a second factor needs presence, not verification";

  // Ada's own rename and removal; a removed passkey signs in no more.
  auto renamed = Send("PATCH", path, R"({"name":"  Laptop  "})", access);
  EXPECT_EQ(Str(json::parse(renamed.body).as_object(), "name"), "Laptop");
  EXPECT_EQ(Send("PATCH", path, R"({"name":")" + std::string(101, 'x') + R"("})", access).body,
            ErrorBody("error.err_passkey_name_invalid"));
  EXPECT_EQ(Send("DELETE", path, "", access).status, 200);
  EXPECT_EQ(PasskeyLogin(Assertion(key, handle, 5)).body, ErrorBody("error.err_passkey_invalid"));
  EXPECT_EQ(Events(ada, "passkey_removed"), 1);
}

TEST_F(PasskeyTest, ARegistrationIsBoundToItsChallengeAndOrigin) {
  Insert("cy@example.com", kPassword);
  const std::string access = Access("cy@example.com");
  softauth::Authenticator key(kRpId, kBaseURL);
  const std::string challenge =
      ChallengeOf(Send("POST", "/webauthn/register/options", "{}", access));
  const auto send = [&](const std::string& cdj, const std::string& ad) {
    return Send("POST", "/webauthn/register",
                R"({"credential":)" +
                    key.RegistrationJson(cdj, key.AttestationObject(ad, cdj, false)) + "}",
                access);
  };
  EXPECT_EQ(send(key.ClientData("webauthn.create", challenge, "https://evil.example"),
                 key.AuthData(0x05, 1, true))
                .body,
            ErrorBody("error.err_passkey_invalid"));
  // The challenge was spent by that attempt: a right answer to it is refused too.
  const auto cdj = key.ClientData("webauthn.create", challenge);
  EXPECT_EQ(send(cdj, key.AuthData(0x05, 1, true)).body, ErrorBody("error.err_passkey_challenge"));
  // Another account's registration challenge does not serve this one.
  Insert("dan@example.com", kPassword);
  const std::string dans =
      ChallengeOf(Send("POST", "/webauthn/register/options", "{}", Access("dan@example.com")));
  EXPECT_EQ(send(key.ClientData("webauthn.create", dans), key.AuthData(0x05, 1, true)).body,
            ErrorBody("error.err_passkey_challenge"));
}

TEST_F(PasskeyTest, APasskeyAssertionMakesNewRecoveryCodes) {
  const uint64_t eve = Insert("eve@example.com", kPassword);
  const std::string access = Access("eve@example.com");
  softauth::Authenticator key(kRpId, kBaseURL);
  std::string handle;
  ASSERT_EQ(Register(key, access, &handle).status, 201);
  auto codes =
      Send("POST", "/mfa/recovery-codes", R"({"code":)" + Assertion(key, handle, 2) + "}", access);
  ASSERT_EQ(codes.status, 200) << codes.body;
  EXPECT_EQ(json::parse(codes.body).at("recovery_codes").as_array().size(), 10u);
  EXPECT_EQ(Events(eve, "mfa_recovery_codes_regenerated"), 1);
  // Another account's passkey proves nothing for this one.
  Insert("fox@example.com", kPassword);
  const std::string fox = Access("fox@example.com");
  EXPECT_EQ(
      Send("POST", "/mfa/recovery-codes", R"({"code":)" + Assertion(key, handle, 3) + "}", fox)
          .body,
      ErrorBody("error.err_passkey_invalid"));
}

TEST_F(PasskeyTest, AFloodOfSignInOptionsIsBounded) {
  // Ten thousand live challenges, as a flood would leave them.
  const std::string digits =
      "(SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 "
      "UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL "
      "SELECT 9)";
  auto filled = db_->Sql().Exec(
      "INSERT INTO orbo_webauthn_challenges (challenge_hash, customer_id, purpose, expires_at) "
      "SELECT SHA2(a.d * 1000 + b.d * 100 + c.d * 10 + e.d, 256), NULL, 'login', ? FROM " +
          digits + " a CROSS JOIN " + digits + " b CROSS JOIN " + digits + " c CROSS JOIN " +
          digits + " e",
      {std::chrono::system_clock::now() + 5min});
  ASSERT_TRUE(filled) << filled.error().Text();
  ASSERT_EQ(filled->affected_rows, 10000u);
  auto busy = Send("POST", "/webauthn/login/options", "{}");
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  // Spent or expired ones no longer count.
  ASSERT_TRUE(db_->Sql().Exec("UPDATE orbo_webauthn_challenges SET expires_at = ? LIMIT 10",
                              {std::chrono::system_clock::now() - 1s}));
  EXPECT_EQ(Send("POST", "/webauthn/login/options", "{}").status, 200);
}

}  // namespace
