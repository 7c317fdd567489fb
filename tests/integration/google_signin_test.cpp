// Google sign-in through the real server: a private database, a local stand-in for Google's
// token and user-info endpoints, and a recording SMTP relay for the administrator's notices.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

#include "app/service/mfaService/recovery_codes.hpp"
#include "tests/integration/customers.hpp"
#include "tests/support/google_standin.hpp"
#include "tests/support/support.hpp"

namespace {

using support::Http;
using support::Response;

constexpr const char* kAuthURL = "https://accounts.example.test/o/oauth2/auth";
// Nothing here listens on this address. It is only compared, in the consent redirect and in the
// code exchange, while Callback goes straight to the server under test.
constexpr const char* kRedirect = "http://127.0.0.1:5173/api/v1/public/auth/google/callback";
constexpr const char* kBaseURL = "http://app.example.test";
constexpr const char* kAdmin = "admin@example.test";
constexpr const char* kCode = "4/good-code";
constexpr const char* kGoogleToken = "ya29.standin-token";

using support::Cookie;
using support::FindCookie;
using support::SetCookies;

// Seconds from now to a cookie's expiry.
long long ExpiresIn(const Cookie& c) {
  std::tm tm{};
  const auto it = c.attrs.find("expires");
  // A missing or unreadable date gives 0, which fails the callers' checks for about 600 and about
  // -3600 seconds.
  if (it == c.attrs.end()) return 0;
  if (strptime(it->second.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) return 0;
  // The date is in GMT, so timegm is needed; mktime would read it as local time and shift the
  // result by the machine's offset.
  return static_cast<long long>(timegm(&tm)) - static_cast<long long>(std::time(nullptr));
}

// Walks the parts between ampersands and returns the first match as it stands, without
// percent-decoding. For "?a=1&state=ff" and "state" it skips "a=1" and returns "ff". A missing
// query, a missing key and an empty value all give "".
std::string QueryValue(const std::string& url, const std::string& key) {
  const auto q = url.find('?');
  if (q == std::string::npos) return "";
  std::string query = url.substr(q + 1);
  std::size_t pos = 0;
  while (pos < query.size()) {
    std::size_t end = query.find('&', pos);
    // The last part has no ampersand after it, so it ends with the string; pos then moves past the
    // end and the loop stops.
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(pos, end - pos);
    // The equals sign is part of the comparison, so "state" does not match a key such as "state2".
    if (part.rfind(key + "=", 0) == 0) return part.substr(key.size() + 1);
    pos = end + 1;
  }
  return "";
}

// The columns that the tests look at. When found is false the other fields hold only their
// defaults, so an empty provider_id means something only for a row that was found.
struct Row {
  bool found = false;
  std::string provider, provider_id, avatar, password, first, last, lang;
  bool active = false, verified = false, has_last_login = false;
  int64_t id = 0;
};

class GoogleSignInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = support::TestDb::Create();
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    auto google = support::GoogleStandin::Start();
    ASSERT_TRUE(google) << google.error().Text();
    google_ = std::move(*google);
    auto relay = support::SmtpRelay::Start();
    ASSERT_TRUE(relay) << relay.error().Text();
    relay_ = std::move(*relay);

    support::ServerProcess::Options o;
    // Assigns the whole map, so it has to come before the single settings below.
    o.env = db_->ServerEnv();
    o.env["SERVER_HOST"] = "127.0.0.1";
    o.env["AUTH_JWT_SECRET"] = "google-test-secret";
    o.env["AUTH_JWT_EXPIRATION"] = "900";
    o.env["AUTH_REFRESH_EXPIRATION"] = "3600";
    o.env["APP_BASE_URL"] = kBaseURL;
    o.env["OAUTH_GOOGLE_CLIENT_ID"] = "client-1.apps.example";
    o.env["OAUTH_GOOGLE_CLIENT_SECRET"] = "client-secret-1";
    o.env["OAUTH_GOOGLE_REDIRECT_URL"] = kRedirect;
    o.env["OAUTH_GOOGLE_AUTH_URL"] = kAuthURL;
    o.env["OAUTH_GOOGLE_TOKEN_URL"] = google_->TokenURL();
    o.env["OAUTH_GOOGLE_USERINFO_URL"] = google_->UserInfoURL();
    // One second keeps the cases with a silent endpoint short.
    o.env["OAUTH_GOOGLE_TIMEOUT"] = "1";
    o.env["EMAIL_ENABLED"] = "true";
    o.env["EMAIL_SMTP_HOST"] = "127.0.0.1";
    o.env["EMAIL_SMTP_PORT"] = std::to_string(relay_->Port());
    o.env["EMAIL_ADMIN"] = kAdmin;
    o.env["EMAIL_TIMEOUT"] = "5";
    auto server = support::ServerProcess::Start(o);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }

  static void TearDownTestSuite() {
    // The server stops first, while the endpoints, relay and database it uses are still there.
    server_.reset();
    relay_.reset();
    google_.reset();
    db_.reset();
  }

  void SetUp() override {
    // A failed ASSERT in the suite set-up leaves server_ null, and the tests would then
    // dereference it.
    if (!server_) GTEST_SKIP() << "suite set-up failed";
  }

  static std::string URL(std::string_view path) {
    return server_->BaseURL() + "/api/v1/public/auth" + std::string(path);
  }

  // The stand-in serves this profile for kCode and kGoogleToken.
  static void ServeProfile(const std::string& profile_json, std::string_view extra = "") {
    // Builds one JSON object as text. The extra part goes in after the profile, so it must start
    // with a comma. It may repeat an earlier key: the "code refused" case counts on its later
    // "code" replacing kCode.
    google_->Configure(std::string(R"({"code":")") + kCode + R"(","access_token":")" +
                       kGoogleToken +
                       R"(","client_id":"client-1.apps.example","client_secret":"client-secret-1",)"
                       R"("profile":)" +
                       profile_json + std::string(extra) + "}");
  }

  // The values are pasted in without JSON escaping, so they must contain no quotes or backslashes.
  // The full name is made from the two name parts.
  static std::string Profile(const std::string& id, const std::string& email, bool verified,
                             const std::string& given = "Gina", const std::string& family = "Gold",
                             const std::string& picture = "https://pics.example/a.png") {
    return R"({"id":")" + id + R"(","email":")" + email + R"(","verified_email":)" +
           (verified ? "true" : "false") + R"(,"name":")" + given + " " + family +
           R"(","given_name":")" + given + R"(","family_name":")" + family + R"(","picture":")" +
           picture + R"(","locale":"en"})";
  }

  // The query is passed on as written, question mark included. An empty cookie argument sends no
  // Cookie header at all, which is different from sending an empty state.
  static Response Callback(const std::string& cookie, const std::string& query) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!cookie.empty()) headers.emplace_back("Cookie", "oauth_state=" + cookie);
    auto r = Http::Get(URL("/google/callback") + query, headers);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Response{};
  }

  // The whole round trip: consent redirect for a fresh state, then Google's return with kCode.
  static Response SignIn() {
    auto start = Http::Get(URL("/google"));
    EXPECT_TRUE(start) << start.error().Text();
    if (!start) return {};
    const auto cookies = SetCookies(*start);
    const Cookie* state = FindCookie(cookies, "oauth_state");
    EXPECT_NE(state, nullptr);
    if (state == nullptr) return {};
    // The same value goes out as cookie and as parameter, which is what the state check compares.
    // The consent page itself is not visited, and the redirect that answers the callback is
    // returned unfollowed, so tests can read its Location.
    return Callback(state->value, "?state=" + state->value + "&code=" + kCode);
  }

  // Notices reach the relay after the answer (the mail outbox): waits up to 10 s for `n`.
  static int AdminNoticesReach(int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Counts before waiting, so a number already reached returns at once. The result is the real
    // count, which can lie above n, and callers compare it for equality to catch a surplus notice
    // as well as a missing one.
    int seen = AdminNotices();
    while (seen < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      seen = AdminNotices();
    }
    return seen;
  }

  // Each relayed message is a JSON text with its recipients in rcpt_tos. Only entries equal to
  // kAdmin count, so mail to customers leaves the number unchanged.
  static int AdminNotices() {
    int n = 0;
    for (const auto& m : relay_->Messages()) {
      const auto v = boost::json::parse(m);
      for (const auto& to : v.at("rcpt_tos").as_array())
        if (to.as_string() == kAdmin) ++n;
    }
    return n;
  }

  static Row Customer(const std::string& email) {
    Row row;
    auto r = db_->Sql().First(
        "SELECT id, provider, provider_id, avatar_url, password, first_name, last_name, lang, "
        "is_active, email_verified, last_login_at FROM orbo_customers WHERE email = ?",
        {email});
    // No such row and a failed query look the same to the caller: found stays false.
    if (!r) return row;
    row.found = true;
    row.id = r->Int("id");
    row.provider = r->Text("provider");
    row.provider_id = r->Text("provider_id");
    row.avatar = r->Text("avatar_url");
    row.password = r->Text("password");
    row.first = r->Text("first_name");
    row.last = r->Text("last_name");
    row.lang = r->Text("lang");
    row.active = r->Bool("is_active");
    row.verified = r->Bool("email_verified");
    // The tests need only know whether a login was recorded, not when.
    row.has_last_login = !r->IsNull("last_login_at");
    return row;
  }

  // Sets the row's updated_at far back, for UpdatedSinceAged to tell whether a save refreshed it.
  static void AgeUpdatedAt(const std::string& email) {
    // A failed ASSERT here leaves only this helper; the test goes on with the failure recorded.
    ASSERT_TRUE(db_->Sql().Exec(
        "UPDATE orbo_customers SET updated_at = '2001-01-01 00:00:00' WHERE email = ?", {email}));
  }
  static bool UpdatedSinceAged(const std::string& email) {
    // The limit is a day after the planted date, so an untouched row reads as false and one saved
    // today as true. A row that cannot be read also gives false.
    auto r = db_->Sql().First(
        "SELECT updated_at > '2001-01-02' AS fresh FROM orbo_customers WHERE email = ?", {email});
    return r && r->Bool("fresh");
  }

  // Returns the stored password hash.
  static std::string InsertLocal(const std::string& email, bool active, bool verified,
                                 const std::string& lang = "en") {
    // Later checks rest on these values: tests log in with this password, and the names show
    // whether linking overwrites them with Google's.
    auto id = customers::InsertCustomer(db_->Sql(), {.email = email,
                                                     .password = "Secret12345",
                                                     .first_name = "Lana",
                                                     .last_name = "Local",
                                                     .active = active,
                                                     .verified = verified,
                                                     .lang = lang});
    EXPECT_TRUE(id) << (id ? "" : id.error().Text());
    // The hash is read back from the table, so a test can compare it with the column after a
    // sign-in.
    return Customer(email).password;
  }

  // With set, the three cookies must be there with a value. Without it, none of them may appear,
  // not even as an empty cookie that clears an old one.
  static void ExpectAuthCookies(const Response& r, bool set) {
    const auto cookies = SetCookies(r);
    for (const char* name : {"access_token", "refresh_token", "is_authenticated"}) {
      SCOPED_TRACE(name);
      const Cookie* c = FindCookie(cookies, name);
      if (set) {
        ASSERT_NE(c, nullptr);
        EXPECT_FALSE(c->value.empty());
      } else {
        EXPECT_EQ(c, nullptr);
      }
    }
  }

  static std::unique_ptr<support::TestDb> db_;
  static std::unique_ptr<support::GoogleStandin> google_;
  static std::unique_ptr<support::SmtpRelay> relay_;
  static std::unique_ptr<support::ServerProcess> server_;
};

// The members are declared without inline, so they need these definitions. They start out null,
// which SetUp relies on to notice a failed start.
std::unique_ptr<support::TestDb> GoogleSignInTest::db_;
std::unique_ptr<support::GoogleStandin> GoogleSignInTest::google_;
std::unique_ptr<support::SmtpRelay> GoogleSignInTest::relay_;
std::unique_ptr<support::ServerProcess> GoogleSignInTest::server_;

TEST_F(GoogleSignInTest, ConsentRedirectCarriesTheRequestAndAFreshStateCookie) {
  auto r = Http::Get(URL("/google"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 303);
  const auto cookies = SetCookies(*r);
  // Asserts the number before indexing, and also shows that no sign-in cookie is handed out this
  // early.
  ASSERT_EQ(cookies.size(), 1u);
  const Cookie& state = cookies[0];
  EXPECT_EQ(state.name, "oauth_state");
  // 32 hex digits, or 16 bytes written out.
  EXPECT_TRUE(std::regex_match(state.value, std::regex("[0-9a-f]{32}"))) << state.value;
  EXPECT_EQ(state.attrs.at("path"), "/");
  EXPECT_TRUE(state.attrs.contains("httponly"));
  EXPECT_EQ(state.attrs.at("samesite"), "Lax");
  EXPECT_FALSE(state.attrs.contains("secure"));
  // Without a domain attribute the browser returns the cookie only to the host that set it.
  EXPECT_FALSE(state.attrs.contains("domain"));
  // Ten minutes. The 5 seconds allow for the time the request takes and for a date that holds
  // whole seconds only.
  EXPECT_NEAR(ExpiresIn(state), 600, 5);

  // The address is compared as one string, which fixes the parameters' alphabetical order and
  // their encoding. The plus sign joining the two scopes is an encoded space.
  EXPECT_EQ(r->Header("Location"),
            std::string(kAuthURL) +
                "?access_type=online&client_id=client-1.apps.example"
                "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5173%2Fapi%2Fv1%2Fpublic%2Fauth%2Fgoogle%2F"
                "callback&response_type=code"
                "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email+"
                "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.profile&state=" +
                state.value);

  auto again = Http::Get(URL("/google"));
  ASSERT_TRUE(again);
  // A second start must draw a new state; a fixed one would match the cookie of any earlier
  // sign-in.
  EXPECT_NE(QueryValue(again->Header("Location"), "state"), state.value);
}

// The environment is given when a process starts, so each value gets a server of its own beside
// the suite's. The name is matched exactly: "Production" with a capital does not count, and its
// cookie stays without the attribute.
TEST_F(GoogleSignInTest, TheStateCookieIsSecureOnlyInProduction) {
  for (const char* env : {"production", "Production"}) {
    SCOPED_TRACE(env);
    support::ServerProcess::Options o;
    o.env = db_->ServerEnv();
    o.env["SERVER_HOST"] = "127.0.0.1";
    o.env["APP_ENVIRONMENT"] = env;
    auto server = support::ServerProcess::Start(o);
    ASSERT_TRUE(server) << server.error().Text();
    auto r = Http::Get((*server)->BaseURL() + "/api/v1/public/auth/google");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 303);
    const auto cookies = SetCookies(*r);
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0].attrs.contains("secure"), std::string_view(env) == "production");
  }
}

TEST_F(GoogleSignInTest, AStateThatDoesNotMatchTheCookieIsRefusedAndTheCookieKept) {
  // Forgets the requests of earlier tests, so the empty list at the end speaks for this test
  // alone.
  google_->ClearRequests();
  struct Case {
    const char* cookie;
    const char* query;
  };
  // The second row has neither cookie nor state, and two missing values must not count as equal.
  // The last two differ from the cookie by one letter and by case only, so the comparison has to
  // be exact.
  const Case cases[] = {
      {"", "?state=abc&code=x"},    {"", "?code=x"},
      {"abc", "?code=x"},           {"abc", "?state=abd&code=x"},
      {"abc", "?state=ABC&code=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cookie) + c.query);
    auto r = Callback(c.cookie, c.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"Invalid token"})");
    // No Set-Cookie at all, not even a clearing one, so a sign-in still under way in the browser
    // keeps its state.
    EXPECT_FALSE(r.HasHeader("Set-Cookie"));
  }
  // The state is checked before Google is contacted.
  EXPECT_TRUE(google_->Requests().empty());
}

TEST_F(GoogleSignInTest, AMatchingStateWithoutCodeClearsTheCookie) {
  // The state is made up, yet it passes: the check compares cookie and parameter with each other.
  // Only then is the missing code noticed, hence a different error from the one for a wrong state.
  auto r = Callback("abc123", "?state=abc123&error=access_denied");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Invalid request body"})");
  const auto cookies = SetCookies(r);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].name, "oauth_state");
  EXPECT_EQ(cookies[0].value, "");
  // An expiry one hour in the past makes the browser drop the cookie. The path has to be the one
  // it was set with, because browsers replace a cookie by name, domain and path.
  EXPECT_NEAR(ExpiresIn(cookies[0]), -3600, 5);
  EXPECT_EQ(cookies[0].attrs.at("path"), "/");
  EXPECT_TRUE(cookies[0].attrs.contains("httponly"));
  EXPECT_EQ(cookies[0].attrs.at("samesite"), "Lax");
}

TEST_F(GoogleSignInTest, FirstSignInCreatesAVerifiedGoogleCustomerAndALaterOneFindsIt) {
  // Taken before the sign-in, since earlier tests may have sent notices through the same relay.
  const int notices = AdminNotices();
  google_->ClearRequests();
  ServeProfile(Profile("g-100", "nora@example.test", true, "Nora", "New"));

  auto r = SignIn();
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.Header("Location"), std::string(kBaseURL) + "/en");
  ExpectAuthCookies(r, true);
  const auto cookies = SetCookies(r);
  ASSERT_NE(FindCookie(cookies, "oauth_state"), nullptr);
  // The state is spent by a successful return and is cleared in the same answer that sets the
  // sign-in cookies.
  EXPECT_EQ(FindCookie(cookies, "oauth_state")->value, "");

  Row row = Customer("nora@example.test");
  ASSERT_TRUE(row.found);
  EXPECT_EQ(row.provider, "google");
  EXPECT_EQ(row.provider_id, "g-100");
  EXPECT_EQ(row.first, "Nora");
  EXPECT_EQ(row.last, "New");
  EXPECT_EQ(row.avatar, "https://pics.example/a.png");
  // An account created through Google has no password hash.
  EXPECT_EQ(row.password, "");
  EXPECT_EQ(row.lang, "en");
  EXPECT_TRUE(row.active);
  EXPECT_TRUE(row.verified);
  EXPECT_TRUE(row.has_last_login);
  // Waits for the notice, which also makes sure that the message list read next contains it.
  EXPECT_EQ(AdminNoticesReach(notices + 1), notices + 1);
  const auto mails = relay_->Messages();
  ASSERT_FALSE(mails.empty());
  EXPECT_NE(mails.back().find("nora@example.test"), std::string::npos);

  // What Google was sent: the code exchange with the client credentials as parameters, then
  // the profile read with Google's token as a bearer credential.
  const auto requests = google_->Requests();
  // Exactly two, in this order; the count is asserted because both are indexed below.
  ASSERT_EQ(requests.size(), 2u);
  const auto exchange = boost::json::parse(requests[0]).as_object();
  EXPECT_EQ(exchange.at("method").as_string(), "POST");
  EXPECT_EQ(exchange.at("path").as_string(), "/token");
  const auto& form = exchange.at("form").as_object();
  EXPECT_EQ(form.at("grant_type").as_string(), "authorization_code");
  EXPECT_EQ(form.at("code").as_string(), kCode);
  EXPECT_EQ(form.at("redirect_uri").as_string(), kRedirect);
  EXPECT_EQ(form.at("client_id").as_string(), "client-1.apps.example");
  EXPECT_EQ(form.at("client_secret").as_string(), "client-secret-1");
  const auto profile = boost::json::parse(requests[1]).as_object();
  EXPECT_EQ(profile.at("method").as_string(), "GET");
  EXPECT_EQ(profile.at("path").as_string(), "/oauth2/v2/userinfo");
  EXPECT_EQ(profile.at("headers").at("Authorization").as_string(),
            std::string("Bearer ") + kGoogleToken);

  // The access token of the answer is a working one.
  const Cookie* access = FindCookie(cookies, "access_token");
  ASSERT_NE(access, nullptr);
  // Sends the token as a bearer header instead of a cookie, so the cookie's value itself is shown
  // to be accepted.
  auto me = Http::Get(URL("/me"), {{"Authorization", "Bearer " + access->value}});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200) << me->body;
  EXPECT_NE(me->body.find(R"("email":"nora@example.test")"), std::string::npos) << me->body;

  // Found again by Google's id, even under a changed address; only the picture is refreshed.
  ServeProfile(Profile("g-100", "nora.renamed@example.test", true, "Nori", "Other",
                       "https://pics.example/b.png"));
  // Done right before the second sign-in, since creating the row had already given it a current
  // date.
  AgeUpdatedAt("nora@example.test");
  auto again = SignIn();
  EXPECT_EQ(again.status, 303) << again.body;
  row = Customer("nora@example.test");
  EXPECT_EQ(row.first, "Nora");
  EXPECT_EQ(row.avatar, "https://pics.example/b.png");
  EXPECT_TRUE(UpdatedSinceAged("nora@example.test"));
  // The changed address must not lead to a second account.
  EXPECT_FALSE(Customer("nora.renamed@example.test").found);
  // The count stays where the first sign-in left it: a customer who is merely found again is not
  // announced.
  EXPECT_EQ(AdminNoticesReach(notices + 1), notices + 1);
}

TEST_F(GoogleSignInTest, LinkingAnUnverifiedLocalAccountVerifiesItAndDropsItsPassword) {
  // The stored language is "pl" while the profile says "en", so the redirect to /pl below shows
  // that the account's own language decides.
  InsertLocal("una@example.test", /*active=*/true, /*verified=*/false, "pl");
  AgeUpdatedAt("una@example.test");
  const int notices = AdminNotices();
  ServeProfile(Profile("g-200", "una@example.test", true, "Someone", "Else"));

  auto r = SignIn();
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_TRUE(UpdatedSinceAged("una@example.test"));
  EXPECT_EQ(r.Header("Location"), std::string(kBaseURL) + "/pl");
  ExpectAuthCookies(r, true);
  Row row = Customer("una@example.test");
  EXPECT_EQ(row.provider, "google");
  EXPECT_EQ(row.provider_id, "g-200");
  EXPECT_TRUE(row.verified);
  EXPECT_TRUE(row.active);
  EXPECT_EQ(row.first, "Lana");  // names are kept
  EXPECT_EQ(row.last, "Local");
  // Whoever registered the address never proved they own it: their password goes.
  EXPECT_EQ(row.password, "");
  // Linking verifies the address, and that sends the administrator one notice.
  EXPECT_EQ(AdminNoticesReach(notices + 1), notices + 1);

  auto login =
      Http::Post(URL("/login"), R"({"email":"una@example.test","password":"Secret12345"})");
  ASSERT_TRUE(login);
  // The password worked out by InsertLocal is the right one, so the 401 comes from the removed
  // hash.
  EXPECT_EQ(login->status, 401);

  // Now the account is found by its Google id, already verified, so no second notice follows.
  auto again = SignIn();
  EXPECT_EQ(again.status, 303) << again.body;
  EXPECT_EQ(AdminNoticesReach(notices + 1), notices + 1);
}

TEST_F(GoogleSignInTest, LinkingAVerifiedLocalAccountKeepsItsPasswordAndSendsNothing) {
  // Kept for comparing with the column afterwards: the stored hash has to stay the same, not
  // merely some hash.
  const std::string hash = InsertLocal("vera@example.test", true, true);
  AgeUpdatedAt("vera@example.test");
  const int notices = AdminNotices();
  ServeProfile(Profile("g-300", "vera@example.test", true));

  auto r = SignIn();
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_TRUE(UpdatedSinceAged("vera@example.test"));
  Row row = Customer("vera@example.test");
  EXPECT_EQ(row.provider, "google");
  EXPECT_EQ(row.provider_id, "g-300");
  EXPECT_EQ(row.password, hash);
  EXPECT_EQ(AdminNotices(), notices);

  auto login =
      Http::Post(URL("/login"), R"({"email":"vera@example.test","password":"Secret12345"})");
  ASSERT_TRUE(login);
  // After linking, both ways in work: the password as before, and Google.
  EXPECT_EQ(login->status, 200) << login->body;
}

TEST_F(GoogleSignInTest, AnAccountWithASecondFactorLandsOnTheStepPage) {
  InsertLocal("wes@example.test", true, true, "pl");
  // A recovery code is a second factor of its own; stored as the server stores it.
  const std::string code = "abcd-efgh-jkmn-pqrs";
  namespace mfa = brevalo::service::mfaService;
  // The code is normalised before it is hashed, so that the code sent to /mfa/verify later leads
  // to the same hash. A null used_at marks it as not yet spent.
  ASSERT_TRUE(db_->Sql().Exec(
      "INSERT INTO orbo_mfa_recovery_codes (customer_id, code_hash, used_at, created_at) "
      "VALUES (?, ?, NULL, NOW())",
      {static_cast<uint64_t>(Customer("wes@example.test").id),
       mfa::HashRecoveryCode(*mfa::NormalizeRecoveryCode(code))}));
  ServeProfile(Profile("g-350", "wes@example.test", true));

  auto r = SignIn();
  ASSERT_EQ(r.status, 303) << r.body;
  const std::string location = r.Header("Location");
  const std::string prefix = std::string(kBaseURL) + "/pl/mfa?token=";
  // Searching from position 0 backwards matches only at the very start, so this is a prefix test.
  ASSERT_EQ(location.rfind(prefix, 0), 0u) << location;
  const std::string token = location.substr(prefix.size());
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  // The first step alone grants nothing: the answer is a redirect like any other, but without
  // sign-in cookies.
  ExpectAuthCookies(r, false);

  // The token from the redirect stands for the finished first step. Together with the recovery
  // code it yields the cookies that the callback held back.
  auto verified =
      Http::Post(URL("/mfa/verify"), R"({"mfa_token":")" + token +
                                         R"(","method":"recovery_code","code":")" + code + R"("})");
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->status, 200) << verified->body;
  ExpectAuthCookies(*verified, true);
}

TEST_F(GoogleSignInTest, ALookAlikeAddressIsNeverLinkedToAnExistingAccount) {
  const std::string hash = InsertLocal("lena@example.test", true, true);
  const char* look_alikes[] = {
      "\uff4c\uff45\uff4e\uff41@EXAMPLE.test",  // full-width letters
      "l\u00e9na@example.test",                 // accent
      "lena@example.test ",                     // padding
      "le\u200bna@example.test",                // zero-width space
  };
  int n = 0;
  for (const char* address : look_alikes) {
    SCOPED_TRACE(address);
    // The ids run from g-400 to g-403, a different one for each address, so only the address could
    // lead to the existing account.
    ServeProfile(Profile("g-40" + std::to_string(n++), address, true));
    auto r = SignIn();
    // The exact refusal is left open; what counts is that no sign-in happens and the row stays as
    // it was.
    EXPECT_NE(r.status, 303) << r.body;
    ExpectAuthCookies(r, false);
    Row row = Customer("lena@example.test");
    EXPECT_EQ(row.provider, "local");
    EXPECT_EQ(row.provider_id, "");
    EXPECT_EQ(row.password, hash);
  }
  auto reset = Http::Post(URL("/forgot-password"), R"({"email":"lena@example.test"})");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 200);

  // The same address in other letter case is the account's own.
  ServeProfile(Profile("g-410", "LENA@Example.TEST", true));
  auto r = SignIn();
  EXPECT_EQ(r.status, 303) << r.body;
  // The id shows that the existing row was linked, found here under its lower-case address.
  EXPECT_EQ(Customer("lena@example.test").provider_id, "g-410");
}

TEST_F(GoogleSignInTest, AnInactiveAccountIsRefusedAndStaysInactive) {
  // Together with the linked account below, these cover three ways to reach an inactive row: by
  // address unverified, by address verified, and by Google id.
  InsertLocal("ivy@example.test", /*active=*/false, /*verified=*/false);
  InsertLocal("ian@example.test", /*active=*/false, /*verified=*/true);
  // A Google account, already linked, that was deactivated since.
  ASSERT_TRUE(db_->Sql().Exec(
      "INSERT INTO orbo_customers (email, password, first_name, last_name, role, provider, "
      "provider_id, is_active, email_verified, lang, created_at, updated_at) VALUES "
      "('gus@example.test', '', 'Gus', 'G', 'user', 'google', 'g-400', 0, 1, 'en', NOW(), NOW())"));
  const int notices = AdminNotices();
  for (const auto& [id, email] :
       std::vector<std::pair<std::string, std::string>>{{"g-401", "ivy@example.test"},
                                                        {"g-402", "ian@example.test"},
                                                        {"g-400", "gus@example.test"}}) {
    SCOPED_TRACE(email);
    // Read before the sign-in because the accounts differ in their verified flag, and each must
    // keep its own.
    const Row before = Customer(email);
    ServeProfile(Profile(id, email, true));
    auto r = SignIn();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"User account is inactive"})");
    ExpectAuthCookies(r, false);
    const Row after = Customer(email);
    EXPECT_FALSE(after.active);
    EXPECT_EQ(after.verified, before.verified);
    // A refused sign-in must not be recorded as a login.
    EXPECT_FALSE(after.has_last_login);
  }
  // The log gives the reason along with the step that failed. It comes from another process, so
  // the test waits for the line.
  EXPECT_TRUE(server_->WaitForStderr("Google OAuth callback error: user account is inactive"));
  // Linking the unverified one announced it; nothing else was sent.
  EXPECT_EQ(AdminNoticesReach(notices + 1), notices + 1);
}

TEST_F(GoogleSignInTest, AProfileWithAnUnverifiedAddressCreatesNothing) {
  const int notices = AdminNotices();
  // No account has this address, so a server that ignored the unverified flag would create one.
  ServeProfile(Profile("g-500", "una.verified@example.test", false));
  auto r = SignIn();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Email not verified"})");
  ExpectAuthCookies(r, false);
  EXPECT_FALSE(Customer("una.verified@example.test").found);
  EXPECT_EQ(AdminNotices(), notices);
  EXPECT_TRUE(server_->WaitForStderr("Google OAuth callback error: email not verified"));
}

TEST_F(GoogleSignInTest, FailuresOnGooglesSideAnswer500AndAreLogged) {
  struct Case {
    const char* name;
    std::string extra;  // added to the stand-in's behaviour
    const char* log;
  };
  // Each row upsets one step of the exchange. The client sees the same 500 in all five, so the log
  // text is what tells the failed step.
  const Case cases[] = {
      {"token endpoint never answers", R"(,"hang":"token")",
       "Google OAuth callback error: failed to exchange code: "},
      {"user-info endpoint never answers", R"(,"hang":"userinfo")",
       "Google OAuth callback error: failed to fetch user info: "},
      {"code refused", R"(,"code":"other")",
       "failed to exchange code: oauth2: cannot fetch token: 400"},
      {"no access token", R"(,"omit_access_token":true)",
       "failed to exchange code: oauth2: server response missing access_token"},
      {"profile not JSON", R"(,"profile_raw":"<html>oops</html>")", "failed to fetch user info: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeProfile(Profile("g-600", "hang@example.test", true), c.extra);
    // Measured around the whole round trip, redirect included, which is why the limit below is far
    // wider than the timeout.
    const auto started = std::chrono::steady_clock::now();
    auto r = SignIn();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"Internal server error"})");
    ExpectAuthCookies(r, false);
    // OAUTH_GOOGLE_TIMEOUT is 1 second: a silent peer must not hold the request much longer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(server_->WaitForStderr(c.log));
  }
  // Checked once after the loop, since the rows share one address: none of the failures may leave
  // a customer behind.
  EXPECT_FALSE(Customer("hang@example.test").found);
}

TEST_F(GoogleSignInTest, AnErrorBodyFromUserInfoReadsAsAnUnverifiedProfile) {
  // The stand-in answers 401 with Google's error JSON when the bearer token is wrong; the
  // status is not examined, so the sign-in ends as an unverified address.
  google_->Configure(std::string(R"({"code":")") + kCode +
                     R"(","access_token":"issued","userinfo_token":"another",)"
                     R"("profile":{"id":"g-700","email":"x@example.test","verified_email":true}})");
  // The planted profile says its address is verified, so the refusal below can only come from the
  // error body, which has no such flag.
  auto r = SignIn();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Email not verified"})");
}

}  // namespace
