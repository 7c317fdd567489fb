// The request guard in front of /me, with real tokens and real customer rows.
#include "tests/integration/auth_server_test.hpp"

namespace {

using namespace authit;

// Adds nothing to AuthServer; it gives the guard tests their own suite name.
class AuthGuard : public AuthServer {};

// The key a program reads for each of the guard's fixed texts.
const std::map<std::string, std::string> kGuardKeys = {
    {"authorization token required", "error.err_authorization_token_required"},
    {"invalid authorization header format", "error.err_invalid_authorization_header"},
    {"invalid or expired token", "error.err_invalid_or_expired_token"},
    {"user not found", "error.err_user_not_found"},
    {"user account is inactive", "error.err_user_inactive"},
};

// The tokens are signed here and not obtained by signing in, so each can be wrong in one chosen
// respect while the rest of it is valid.
TEST_F(AuthGuard, HeaderCookieAndTokenTable) {
  const uint64_t id = Insert("g@example.com", "");
  const uint64_t inactive = Insert("off@example.com", "", /*active=*/false);
  const uint64_t unverified = Insert("new@example.com", "", true, /*verified=*/false);
  // The row stays in the table; the deleted_at set below is what makes the customer count as gone.
  const uint64_t deleted = Insert("del@example.com", "");
  ASSERT_TRUE(
      db_->Sql().Exec("UPDATE orbo_customers SET deleted_at = NOW() WHERE id = ?", {deleted}));

  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  // The reference token: right key, right algorithm and ten minutes to live. The others differ
  // from it in one point.
  const std::string valid = Sign(hs256, ClaimsFor(id, Now() + 600), crypto::Algo::kSha256);
  // The guard accepts HS512 next to HS256, provided that the signature is made with the hash the
  // header names.
  const std::string hs512 =
      Sign(R"({"alg":"HS512","typ":"JWT"})", ClaimsFor(id, Now() + 600), crypto::Algo::kSha512);
  // An unsigned token keeps its second dot, with nothing after it, so it still has the three
  // segments of a JWT.
  const std::string none = crypto::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                           crypto::Base64UrlEncode(ClaimsFor(id, Now() + 600)) + ".";
  // The signature is a correct HMAC-SHA256 with the real secret; the algorithm named in the header
  // is the reason for refusal.
  const std::string rs256 =
      Sign(R"({"alg":"RS256","typ":"JWT"})", ClaimsFor(id, Now() + 600), crypto::Algo::kSha256);
  // Ten seconds past its expiry and otherwise valid, so the guard may not grant that much leeway.
  const std::string expired = Sign(hs256, ClaimsFor(id, Now() - 10), crypto::Algo::kSha256);
  // Right in every claim, but signed with another key.
  const std::string forged =
      Sign(hs256, ClaimsFor(id, Now() + 600), crypto::Algo::kSha256, "not-the-secret");

  // One request to /me and the answer expected for it.
  struct Case {
    const char* name;
    Headers headers;
    int status;
    const char* error;  // nullptr: passes with the user
  };
  // The rows fix the order of the checks. A present Authorization header decides alone, so a
  // malformed one is refused even next to a good cookie. An empty cookie counts as no credentials.
  // A valid token is then matched with the customer's row: a missing or deleted one gives 401, an
  // inactive one 403. An unverified address does not matter here, although it blocks sign-in.
  const Case cases[] = {
      {"no credentials", {}, 401, "authorization token required"},
      {"empty cookie", {{"Cookie", "access_token="}}, 401, "authorization token required"},
      {"bearer header", {{"Authorization", "Bearer " + valid}}, 200, nullptr},
      {"cookie only", {{"Cookie", "access_token=" + valid}}, 200, nullptr},
      {"lower-case scheme",
       {{"Authorization", "bearer " + valid}},
       401,
       "invalid authorization header format"},
      {"three parts",
       {{"Authorization", "Bearer " + valid + " x"}},
       401,
       "invalid authorization header format"},
      {"bad header, good cookie",
       {{"Authorization", "Token " + valid}, {"Cookie", "access_token=" + valid}},
       401,
       "invalid authorization header format"},
      // Told apart on the bytes as sent, although HTTP field values drop trailing blanks.
      {"scheme alone", {{"Authorization", "Bearer"}}, 401, "invalid authorization header format"},
      {"scheme and one blank", {{"Authorization", "Bearer "}}, 401, "invalid or expired token"},
      {"hs512", {{"Authorization", "Bearer " + hs512}}, 200, nullptr},
      {"alg none", {{"Authorization", "Bearer " + none}}, 401, "invalid or expired token"},
      {"alg rs256", {{"Authorization", "Bearer " + rs256}}, 401, "invalid or expired token"},
      {"expired", {{"Authorization", "Bearer " + expired}}, 401, "invalid or expired token"},
      {"wrong secret", {{"Authorization", "Bearer " + forged}}, 401, "invalid or expired token"},
      {"deleted customer",
       {{"Authorization",
         "Bearer " + Sign(hs256, ClaimsFor(deleted, Now() + 600), crypto::Algo::kSha256)}},
       401,
       "user not found"},
      {"unknown customer",
       {{"Authorization",
         "Bearer " + Sign(hs256, ClaimsFor(999999, Now() + 600), crypto::Algo::kSha256)}},
       401,
       "user not found"},
      {"inactive customer",
       {{"Authorization",
         "Bearer " + Sign(hs256, ClaimsFor(inactive, Now() + 600), crypto::Algo::kSha256)}},
       403,
       "user account is inactive"},
      {"unverified customer passes",
       {{"Authorization",
         "Bearer " + Sign(hs256, ClaimsFor(unverified, Now() + 600), crypto::Algo::kSha256)}},
       200,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get("/api/v1/public/auth/me", c.headers);
    // EXPECT and not ASSERT, so one failing row doesn't hide the results of those after it.
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error) {
      EXPECT_EQ(r.body, std::string(R"({"error":")") + c.error + "\"}");
      // at() throws for a text without an entry, so a new error text in the table also needs its
      // key in kGuardKeys.
      EXPECT_EQ(r.Header("X-Error-Code"), kGuardKeys.at(c.error));
    } else {
      // The error header must not appear on a successful answer.
      EXPECT_FALSE(r.HasHeader("X-Error-Code"));
      auto user = boost::json::parse(r.body).as_object().at("user").as_object();
      EXPECT_EQ(Str(user, "username"), "");
      // Names come from the row, not from the token's claims.
      EXPECT_EQ(Str(user, "first_name"), "Test");
    }
  }
}

TEST_F(AuthGuard, UnservedPathUnderTheAuthPrefixMeetsTheSecondGuard) {
  auto r = Get("/api/v1/public/auth/nothing-here");
  // Without credentials an unserved path gives 401, not 404, so the answer doesn't tell whether
  // the path exists.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"authorization token required"})");
  // The public routes registered before the guard answer without credentials.
  EXPECT_EQ(Post("/api/v1/public/auth/logout", "").status, 200);
}

}  // namespace
