/*
 * Checks how access tokens are issued and validated, using a service that has no database. Some
 * tests let the service issue a token and then take it apart or alter it; others assemble tokens
 * by hand from a header, claims and a signature, to reach forms the service would not issue. Each
 * result is compared with the specific error expected. The last tests cover token hashing, the
 * form of verification tokens and operations that do need the database.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "app/service/authService/auth.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "lib/crypto/crypto.hpp"
#include "tests/support/portal.hpp"

namespace {

namespace re = brevalo::utils::responseErrors;
using authService::AuthService;

constexpr const char* kSecret = "unit-test-secret";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A compact token with any header and claims, signed with HMAC when algo is given.
std::string Token(std::string_view header, std::string_view claims,
                  std::optional<crypto::Algo> algo, std::string_view secret = kSecret) {
  // The signature covers the encoded text of both segments with the dot between them, not the raw
  // JSON.
  std::string input = crypto::Base64UrlEncode(header) + "." + crypto::Base64UrlEncode(claims);
  // Without an algorithm a fixed text stands in for the signature, so the token still has three
  // filled segments and is not refused merely for its shape.
  std::string sig = algo ? crypto::Hmac(*algo, secret, input).value() : std::string("sig");
  return input + "." + crypto::Base64UrlEncode(sig);
}

// Only the expiry varies; iat is fixed far in the past, which does not affect acceptance.
std::string Claims(int64_t exp) {
  return R"({"user_id":5,"email":"e@x.io","username":"e@x.io","customer_role":"user",)"
         R"("first_name":"F","last_name":"L","exp":)" +
         std::to_string(exp) + R"(,"iat":1})";
}

class TokenTest : public ::testing::Test {
 protected:
  // Writes the settings into the fixture's configuration before constructing the service from it.
  // The null first argument is the database, so whatever needs stored data has to fail with an
  // error.
  AuthService Service(int64_t jwt_expiration = 900, std::string secret = kSecret) {
    auth_.JWTSecret = std::move(secret);
    auth_.JWTExpiration = jwt_expiration;
    auth_.RefreshExpiration = 3600;
    return AuthService(nullptr, cfg_, emailService::EmailService(email_));
  }
  void SetUp() override {
    customer_.ID = 5;
    customer_.Email = "e@x.io";
    customer_.FirstName = "F";
    customer_.LastName = "L";
    customer_.Role = "user";
  }
  model::Customer customer_;
  config::Config cfg_;
  // These references point into cfg_, so a change through them changes the configuration handed to
  // the service. cfg_ must stay declared before them.
  config::AuthConfig& auth_ = cfg_.Auth;
  config::EmailConfig& email_ = cfg_.Email;
};

TEST_F(TokenTest, IssuedTokenHasFixedHeaderAndEightClaimsInOrder) {
  auto svc = Service(900);
  // Taken before issuing, as a lower bound for iat; the exact second cannot be known in advance.
  const int64_t before = Now();
  auto token = svc.GenerateAccessToken(customer_);
  ASSERT_TRUE(token) << token.error().Text();
  const auto dot1 = token->find('.');
  const auto dot2 = token->find('.', dot1 + 1);
  // The header is compared as text, so the order of its keys and the lack of blanks are fixed as
  // well.
  EXPECT_EQ(crypto::Base64UrlDecode(token->substr(0, dot1)), R"({"alg":"HS256","typ":"JWT"})");
  auto claims = crypto::Base64UrlDecode(token->substr(dot1 + 1, dot2 - dot1 - 1));
  ASSERT_TRUE(claims);
  auto obj = boost::json::parse(*claims).as_object();
  std::vector<std::string> keys;
  // Boost.JSON objects keep insertion order, so this list shows the order in which the claims were
  // written.
  for (const auto& kv : obj) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "email", "username", "customer_role",
                                            "first_name", "last_name", "exp", "iat"}));
  // Customers have no separate user name here; the claim repeats the email.
  EXPECT_EQ(obj.at("username"), obj.at("email"));
  ASSERT_TRUE(obj.at("exp").is_int64() && obj.at("iat").is_int64());
  const int64_t iat = obj.at("iat").as_int64();
  EXPECT_GE(iat, before);
  EXPECT_EQ(obj.at("exp").as_int64(), iat + 900);
  // The signature is HMAC-SHA256 over the first two segments.
  EXPECT_EQ(token->substr(dot2 + 1),
            crypto::Base64UrlEncode(
                crypto::Hmac(crypto::Algo::kSha256, kSecret, token->substr(0, dot2)).value()));

  // The service must accept its own token and give back the same user and role.
  auto back = svc.ValidateToken(*token);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->UserID, 5u);
  EXPECT_EQ(back->Role, "user");
}

// With a lifetime of 0, exp equals iat. A token counts as expired from the second named in exp, so
// it is refused at once, with the expiry error and not the general one.
TEST_F(TokenTest, ZeroLifetimeTokenIsAlreadyExpired) {
  auto svc = Service(0);
  auto token = svc.GenerateAccessToken(customer_);
  ASSERT_TRUE(token);
  auto got = svc.ValidateToken(*token);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), re::ErrTokenExpired);
}

TEST_F(TokenTest, VerificationTable) {
  auto svc = Service();
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const std::string valid = Claims(Now() + 600);
  // Five seconds in the past is enough to be refused, so no such leeway is granted for clock
  // differences.
  const std::string expired = Claims(Now() - 5);
  struct Case {
    const char* name;
    std::string token;
    const errors::Error* want;  // nullptr: accepted
  };
  // Each refused row has one fault where possible, so the cause is clear. The RS256 row carries a
  // correct HMAC made with the right secret, so it is the algorithm name that gets it refused. An
  // expired token with a wrong signature must give the invalid error, which shows that expiry is
  // reported only for tokens whose signature holds. A missing exp is accepted, but a user_id given
  // as text is not.
  const Case cases[] = {
      {"hs256", Token(hs256, valid, crypto::Algo::kSha256), nullptr},
      {"hs384", Token(R"({"alg":"HS384"})", valid, crypto::Algo::kSha384), nullptr},
      {"hs512", Token(R"({"alg":"HS512","typ":"JWT"})", valid, crypto::Algo::kSha512), nullptr},
      {"no exp", Token(hs256, R"({"user_id":5})", crypto::Algo::kSha256), nullptr},
      {"none", Token(R"({"alg":"none","typ":"JWT"})", valid, std::nullopt), &re::ErrInvalidToken},
      {"none unsigned",
       crypto::Base64UrlEncode(R"({"alg":"none"})") + "." + crypto::Base64UrlEncode(valid) + ".",
       &re::ErrInvalidToken},
      {"rs256 keyed with the secret", Token(R"({"alg":"RS256"})", valid, crypto::Algo::kSha256),
       &re::ErrInvalidToken},
      {"hs512 header, hs256 signature", Token(R"({"alg":"HS512"})", valid, crypto::Algo::kSha256),
       &re::ErrInvalidToken},
      {"wrong secret", Token(hs256, valid, crypto::Algo::kSha256, "other"), &re::ErrInvalidToken},
      {"expired", Token(hs256, expired, crypto::Algo::kSha256), &re::ErrTokenExpired},
      {"expired, wrong secret", Token(hs256, expired, crypto::Algo::kSha256, "other"),
       &re::ErrInvalidToken},
      {"exp is now", Token(hs256, Claims(Now()), crypto::Algo::kSha256), &re::ErrTokenExpired},
      {"nbf in the future",
       Token(hs256, R"({"user_id":5,"nbf":)" + std::to_string(Now() + 600) + "}",
             crypto::Algo::kSha256),
       &re::ErrInvalidToken},
      {"user_id as text", Token(hs256, R"({"user_id":"5"})", crypto::Algo::kSha256),
       &re::ErrInvalidToken},
      {"no alg", Token(R"({"typ":"JWT"})", valid, crypto::Algo::kSha256), &re::ErrInvalidToken},
      {"empty", "", &re::ErrInvalidToken},
      {"two segments", crypto::Base64UrlEncode(hs256) + "." + crypto::Base64UrlEncode(valid),
       &re::ErrInvalidToken},
      {"four segments", Token(hs256, valid, crypto::Algo::kSha256) + ".x", &re::ErrInvalidToken},
      {"claims not JSON", Token(hs256, "not json", crypto::Algo::kSha256), &re::ErrInvalidToken},
      {"padded base64", Token(hs256, valid, crypto::Algo::kSha256) + "=", &re::ErrInvalidToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = svc.ValidateToken(c.token);
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      // Distinguishes the expired error from the invalid one; a mere refusal would not be enough.
      EXPECT_EQ(got.error(), *c.want) << got.error().Text();
    }
  }
}

// Claims are parsed into a small arena on the stack; a token larger than it must still be read
// whole, not cut off or refused.
TEST_F(TokenTest, ClaimsLargerThanTheParseArenaAreReadWhole) {
  auto svc = Service();
  // One long string tests a single large value, and the 200 additional keys below test a large
  // number of members.
  const std::string name(6000, 'n');
  std::string claims =
      R"({"user_id":5,"first_name":")" + name + R"(","exp":)" + std::to_string(Now() + 600);
  // Appends ,"k0":"v" up to ,"k199":"v". The claims object is closed only after the loop.
  for (int i = 0; i < 200; ++i) claims += ",\"k" + std::to_string(i) + "\":\"v\"";
  claims += "}";
  auto got = svc.ValidateToken(Token(R"({"alg":"HS256"})", claims, crypto::Algo::kSha256));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->FirstName, name);
  EXPECT_EQ(got->UserID, 5u);
}

TEST_F(TokenTest, TamperedClaimsAreRefused) {
  auto svc = Service();
  auto token = svc.GenerateAccessToken(customer_);
  ASSERT_TRUE(token);
  const auto dot1 = token->find('.');
  const auto dot2 = token->find('.', dot1 + 1);
  std::string claims = *crypto::Base64UrlDecode(token->substr(dot1 + 1, dot2 - dot1 - 1));
  // The search includes the closing quote, so it skips "user_id" and "username" and finds the role
  // value. The 6 is the length of "user" with both quotes.
  claims.replace(claims.find("\"user\""), 6, "\"admin\"");
  // Puts the changed claims between the original header and the original signature; substr(dot2)
  // begins with the second dot, so none has to be added.
  std::string forged =
      token->substr(0, dot1 + 1) + crypto::Base64UrlEncode(claims) + token->substr(dot2);
  auto got = svc.ValidateToken(forged);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), re::ErrInvalidToken);
}

// An empty secret is a fault of the configuration, not of the caller. Signing fails, and
// validation reports an internal error with status 500 instead of calling the token invalid, even
// though the token's signature fits the empty key.
TEST_F(TokenTest, EmptySecretNeitherSignsNorAccepts) {
  auto svc = Service(900, "");
  EXPECT_FALSE(svc.GenerateAccessToken(customer_));
  // A token signed with the empty key must not pass either.
  auto got = svc.ValidateToken(
      Token(R"({"alg":"HS256"})", Claims(Now() + 600), crypto::Algo::kSha256, ""));
  ASSERT_FALSE(got);
  EXPECT_FALSE(errors::Is(got.error(), re::ErrInvalidToken));
  EXPECT_EQ(re::GetErrorStatus(got.error()), 500);
}

TEST_F(TokenTest, RefreshTokenHashIsSha256OfTheHexText) {
  // The result is the digest in lower-case hex, 64 characters for 32 bytes.
  EXPECT_EQ(authService::HashToken("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto svc = Service();
  auto token = svc.GenerateVerificationToken();
  ASSERT_TRUE(token);
  // The same form that IsIssuedToken accepts: 64 lower-case hex characters.
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The missing database must surface as an error value with status 500 or a descriptive text, not
// as a crash.
TEST_F(TokenTest, OperationsWithoutDatabaseFailAsInternalErrors) {
  auto svc = Service();
  auto pair = svc.IssueTokenPair(customer_);
  ASSERT_FALSE(pair);
  // The prefix names the step that failed: storing the refresh token, which makes the whole pair
  // fail even though an access token alone can be made without a database.
  EXPECT_TRUE(pair.error().Text().starts_with("failed to create refresh token: "));
  auto user = svc.GetUserByID(1);
  ASSERT_FALSE(user);
  EXPECT_EQ(re::GetErrorStatus(user.error()), 500);
  auto rot = svc.RefreshToken("deadbeef");
  ASSERT_FALSE(rot);
  EXPECT_EQ(re::GetErrorStatus(rot.error()), 500);
  svc.RevokeRefreshToken("");  // no database access at all, and no failure
}

}  // namespace
