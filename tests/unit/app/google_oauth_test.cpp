/*
 * Follows a Google sign-in through its steps without any network traffic: the address the browser
 * is sent to, the form that trades the returned code for a token, the reading of the token reply,
 * and the decoding of the profile. TestConfig supplies settings full of characters that need
 * escaping, which the address must encode and the form must keep as they are. The two parsers are
 * fed literal bodies, good and bad, to fix which replies count as failures.
 */
#include "app/service/authService/google_oauth.hpp"

#include <gtest/gtest.h>

#include "app/view/google_user_info.hpp"
#include "tests/support/portal.hpp"

namespace brevalo::service::authService {
namespace {

// Leaves the scopes unset, so NewGoogleOAuthConfig has to fill in the default ones.
GoogleOAuthConfig TestConfig() {
  config::GoogleOAuthConfig c;
  c.ClientID = "client 1.apps";
  c.ClientSecret = "s3cret";
  // The redirect address has a query of its own, whose "?", "=" and "&" must not mix with the
  // parameters around it.
  c.RedirectURL = "http://127.0.0.1:3000/api/v1/public/auth/google/callback?x=1&y=2";
  c.AuthURL = "https://accounts.example/o/oauth2/auth";
  c.TimeoutSeconds = 7;
  return NewGoogleOAuthConfig(c);
}

// Parameters come in alphabetical order, which makes the address predictable. A space becomes "+",
// so "client 1.apps" turns into "client+1.apps", and the two scopes are joined by a space that is
// encoded the same way.
TEST(GoogleAuthURL, SortedEscapedParametersWithDefaultScopes) {
  EXPECT_EQ(GoogleAuthURL(TestConfig(), "0123abcd"),
            "https://accounts.example/o/oauth2/auth?access_type=online"
            "&client_id=client+1.apps"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A3000%2Fapi%2Fv1%2Fpublic%2Fauth%2Fgoogle%2F"
            "callback%3Fx%3D1%26y%3D2"
            "&response_type=code"
            "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email+"
            "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.profile"
            "&state=0123abcd");
}

// The endpoint already has a query, so the parameters are joined on with "&" instead of "?".
// Settings that are not set appear as empty parameters; they are not left out.
TEST(GoogleAuthURL, ConfiguredScopesAndAnEndpointWithAQuery) {
  config::GoogleOAuthConfig c;
  c.AuthURL = "http://127.0.0.1:9/auth?prompt=consent";
  c.Scopes = {"openid", "email"};
  const auto cfg = NewGoogleOAuthConfig(c);
  // An unset timeout stays zero; no default is put in its place.
  EXPECT_EQ(cfg.Timeout, std::chrono::seconds(0));
  EXPECT_EQ(GoogleAuthURL(cfg, "s"),
            "http://127.0.0.1:9/auth?prompt=consent&access_type=online&client_id=&redirect_uri="
            "&response_type=code&scope=openid+email&state=s");
}

// The pairs hold raw values: the "+" in the code and the space in the client id are not encoded at
// this stage. Comparing vectors checks the order as well.
TEST(GoogleOAuth, TokenRequestCarriesTheClientCredentials) {
  const auto form = TokenRequestForm(TestConfig(), "4/code+x");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"grant_type", "authorization_code"},
      {"code", "4/code+x"},
      {"redirect_uri", "http://127.0.0.1:3000/api/v1/public/auth/google/callback?x=1&y=2"},
      {"client_id", "client 1.apps"},
      {"client_secret", "s3cret"}};
  EXPECT_EQ(form, want);
  EXPECT_EQ(TestConfig().Timeout, std::chrono::seconds(7));
}

TEST(GoogleOAuth, ParseTokenResponse) {
  struct Case {
    const char* name;
    long status;
    const char* body;
    const char* token;  // nullptr: must fail
    const char* error_part;
  };
  // The status is judged before the body, so a 500 fails even with a token in it, while 201 passes
  // like 200. A token that is empty or not a string counts as missing, and a JSON array is
  // reported like text that does not parse.
  const Case cases[] = {
      {"ok", 200, R"({"access_token":"ya29.x","token_type":"Bearer","expires_in":3599})", "ya29.x",
       ""},
      {"other 2xx", 201, R"({"access_token":"t"})", "t", ""},
      {"refused code", 400, R"({"error":"invalid_grant","error_description":"Bad"})", nullptr,
       "cannot fetch token: 400 \"invalid_grant\""},
      {"server error with token", 500, R"({"access_token":"t"})", nullptr,
       "cannot fetch token: 500"},
      {"missing token", 200, R"({"token_type":"Bearer"})", nullptr, "missing access_token"},
      {"empty token", 200, R"({"access_token":""})", nullptr, "missing access_token"},
      {"token not a string", 200, R"({"access_token":12})", nullptr, "missing access_token"},
      {"malformed", 200, R"({"access_token":)", nullptr, "cannot parse json"},
      {"not an object", 200, R"(["t"])", nullptr, "cannot parse json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseTokenResponse(c.status, c.body);
    // A null token marks a case that must fail; only a part of its error text is compared, so the
    // wording around it may change.
    if (c.token != nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.token);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().Text().find(c.error_part), std::string::npos) << got.error().Text();
    }
  }
}

TEST(GoogleUserInfo, DecodesKnownKeysAndIgnoresTheRest) {
  // The nested "hd" object stands for keys the decoder does not know; it must skip them whatever
  // their shape.
  auto info = view::DecodeGoogleUserInfo(
      R"({"id":"1077","email":"ann@example.com","verified_email":true,"name":"Ann Lee",)"
      R"("given_name":"Ann","family_name":"Lee","picture":"https://p/x.png","locale":"pl",)"
      R"("hd":{"nested":[1,2]}})");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->ID, "1077");
  EXPECT_EQ(info->Email, "ann@example.com");
  EXPECT_TRUE(info->VerifiedEmail);
  EXPECT_EQ(info->Name, "Ann Lee");
  EXPECT_EQ(info->GivenName, "Ann");
  EXPECT_EQ(info->FamilyName, "Lee");
  EXPECT_EQ(info->Picture, "https://p/x.png");

  // Missing keys and nulls leave the zero values, as does Google's own error body.
  for (const char* body : {R"({})", R"({"id":null,"verified_email":null})",
                           R"({"error":{"code":401,"message":"Invalid Credentials"}})"}) {
    SCOPED_TRACE(body);
    auto empty = view::DecodeGoogleUserInfo(body);
    // Google's error body decodes without an error into an empty profile, so success here does not
    // mean that a profile arrived; the ID and e-mail must be looked at too.
    ASSERT_TRUE(empty.has_value()) << empty.error().Text();
    EXPECT_EQ(empty->ID, "");
    EXPECT_EQ(empty->Email, "");
    EXPECT_FALSE(empty->VerifiedEmail);
  }
}

TEST(GoogleUserInfo, RejectsBodiesThatAreNotAProfileObject) {
  // Values of the wrong type are refused, not converted: a numeric id or a verified_email of
  // "true" in quotes fails. So does text after a complete object, and a bare null, although a null
  // field is accepted.
  for (const char* body :
       {"", "not json", R"({"id":"1")", "[]", R"("text")", "null", "42", R"({"id":1077})",
        R"({"verified_email":"true"})", R"({"email":["a@b"]})", R"({"id":"1"} trailing)"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(view::DecodeGoogleUserInfo(body).has_value());
  }
}

}  // namespace
}  // namespace brevalo::service::authService
