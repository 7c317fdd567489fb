// The auth endpoints' own checks and cookies, run through the router without a database.
#include <gtest/gtest.h>

#include <memory>

#include "app/delivery/middleware/auth.hpp"
#include "app/delivery/web/api/public/auth.hpp"
#include "app/delivery/web/init.hpp"
#include "lib/web/web.hpp"
#include "tests/support/portal.hpp"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The values keep the order in which the response carries them, since the tests address cookies by
// position.
std::vector<std::string> SetCookies(const web::App::TestResponse& r) {
  std::vector<std::string> out;
  for (const auto& [name, value] : r.headers)
    if (name == "Set-Cookie") out.push_back(value);
  return out;
}

// Runs requests against two applications. server_ has the real route table and is reached through
// Post, while probe_ mounts single pieces directly, so a test can look at the cookie writer, the
// handler of /me or the guard alone. Both are built over one configuration and a null database, so
// the tested paths have to answer before they need stored data.
class AuthHandlers : public ::testing::Test {
 protected:
  void SetUp() override { Build("development"); }

  // Can be called again within a test to start over with another environment. It returns void
  // because a fatal gtest assertion such as the one on Setup needs that.
  void Build(std::string environment) {
    // The server of an earlier build holds the configuration it was built over.
    probe_.reset();
    // The routes of probe_ share ownership of the handler, so this reset frees it only because
    // probe_ has gone first.
    handler_.reset();
    server_.reset();
    cfg_ = std::make_unique<config::Config>();
    cfg_->App.Environment = std::move(environment);
    cfg_->Auth.JWTSecret = "handler-secret";
    cfg_->Auth.JWTExpiration = 900;
    cfg_->Auth.RefreshExpiration = 86400;
    // The server's real route table, over this configuration and no database.
    server_ = server::New(server::NewDeps(*cfg_, nullptr, store_, langs_));
    ASSERT_TRUE(server_->Setup());
    // Probes for what the route table puts behind other layers or does not expose: the cookie
    // writer, the handler of /me without its guard, and the guard.
    const server::Deps& deps = *server_->deps;
    // The handler is made from the dependencies of the server just set up, so it works with the
    // same configuration and services as the real routes.
    handler_ = std::make_shared<public_::AuthHandler>(public_::NewAuthHandler(deps));
    probe_ = std::make_unique<web::App>();
    // The lambdas capture this local copy, which keeps the handler alive for as long as the routes
    // exist.
    auto h = handler_;
    probe_->Get("/set", [h](web::Ctx& c) {
      // A request without the refresh parameter hands over an empty refresh token, the case in
      // which the refresh cookie is left out.
      h->SetAuthCookies(c, "acc", c.Query("refresh").value_or(""));
      return c.Send("ok");
    });
    probe_->Get("/me", [h](web::Ctx& c) { return h->Me(c); });
    // The body "passed" would appear only if the guard let a request through to the route, so an
    // error body shows that it stopped the request first.
    auto guarded = probe_->MakeGroup("/guarded", middleware::AuthMiddleware(deps.auth));
    guarded.Get("/x", [](web::Ctx& c) { return c.Send("passed"); });
  }

  // Goes through the server's full route table. An empty type sends no Content-Type header at all,
  // which is a different case from sending an unsuitable one.
  web::App::TestResponse Post(std::string path, std::string body,
                              std::string type = "application/json") {
    Headers headers;
    if (!type.empty()) headers.emplace_back("Content-Type", type);
    return server_->App().Test("POST", kAuth + path, headers, std::move(body));
  }
  static constexpr const char* kAuth = "/api/v1/public/auth";
  i18n::TranslationsStore store_;
  langsService::LangService langs_{langs::LangsRepo(), store_};
  // Members are destroyed in reverse order of declaration, so the probe, the handler and the
  // server go before the configuration they were built over. Keep cfg_ above them, and store_
  // above langs_, which is constructed with it.
  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<server::Server> server_;
  std::shared_ptr<public_::AuthHandler> handler_;
  std::unique_ptr<web::App> probe_;
};

TEST_F(AuthHandlers, RequiredFieldsAndBodiesInOrder) {
  struct Case {
    const char* path;
    std::string body;
    std::string type;
    int status;
    const char* error;
  };
  // Several rows leave out more than one field to fix which check answers first. The first
  // /register row lacks the last name, the email and the password, and the error about names must
  // win. A body that does not parse, or a field of the wrong type such as a numeric email, gives
  // the invalid body error instead of one about a missing field.
  const Case cases[] = {
      {"/login", "{}", "text/plain", 400, "error.err_invalid_body"},
      {"/login", "{", "application/json", 400, "error.err_invalid_body"},
      {"/login", "", "", 400, "error.err_invalid_body"},
      {"/login", R"({"email":"a@b.c"})", "application/json", 400,
       "error.err_email_password_required"},
      {"/login", "password=x", "application/x-www-form-urlencoded", 400,
       "error.err_email_password_required"},
      {"/register", R"({"first_name":"A","email":"","password":""})", "application/json", 400,
       "error.err_first_last_name_required"},
      {"/register", R"({"first_name":"A","last_name":"B","email":"a@b.c"})", "application/json",
       400, "error.err_email_password_required"},
      {"/register", R"({"email":5})", "application/json", 400, "error.err_invalid_body"},
      {"/complete-registration", R"({"token":""})", "application/json", 400,
       "error.err_token_required"},
      {"/forgot-password", R"({})", "application/json", 400, "error.err_email_required"},
      {"/reset-password", R"({"token":"t"})", "application/json", 400,
       "error.err_token_password_required"},
      {"/reset-password", "token=&password=p", "application/x-www-form-urlencoded", 400,
       "error.err_token_password_required"},
      {"/refresh", R"({})", "application/json", 400, "error.err_refresh_token_required"},
      // The refresh field is read from JSON only.
      {"/refresh", "refresh_token=abc", "application/x-www-form-urlencoded", 400,
       "error.err_refresh_token_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto r = Post(c.path, c.body, c.type);
    EXPECT_EQ(r.status, c.status);
    // The whole body is compared, so an additional key or a translated text in place of the error
    // key would fail here.
    EXPECT_EQ(r.body, std::string(R"({"error":")") + c.error + "\"}");
  }
}

TEST_F(AuthHandlers, CookiesInOrderWithFlags) {
  auto r = probe_->Test("GET", "/set?refresh=ref");
  auto cookies = SetCookies(r);
  // Fatal, because the lines below index into the vector.
  ASSERT_EQ(cookies.size(), 3u);
  // The expiry date depends on the time of the run, so only the text before and after it is
  // compared.
  EXPECT_TRUE(cookies[0].starts_with("access_token=acc; expires="));
  EXPECT_TRUE(cookies[0].ends_with("; path=/; HttpOnly; SameSite=Lax"));
  EXPECT_TRUE(cookies[1].starts_with("refresh_token=ref; expires="));
  EXPECT_TRUE(cookies[1].ends_with("; path=/; HttpOnly; SameSite=Lax"));
  EXPECT_TRUE(cookies[2].starts_with("is_authenticated=1; expires="));
  // This cookie has no HttpOnly, so scripts in the page can read it. It carries just the marker 1,
  // while the two cookies with tokens stay hidden from scripts.
  EXPECT_TRUE(cookies[2].ends_with("; path=/; SameSite=Lax"));
  // Without a refresh token only the other two are set.
  cookies = SetCookies(probe_->Test("GET", "/set"));
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_TRUE(cookies[0].starts_with("access_token="));
  EXPECT_TRUE(cookies[1].starts_with("is_authenticated="));
}

TEST_F(AuthHandlers, SecureOnlyInProduction) {
  // The environment is compared exactly: "Production" with a capital letter and an empty value
  // both yield cookies without the flag.
  for (const auto& [env, secure] : std::vector<std::pair<std::string, bool>>{
           {"production", true}, {"Production", false}, {"development", false}, {"", false}}) {
    SCOPED_TRACE(env);
    // Replaces what SetUp built, since the environment has to be in the configuration before the
    // server and handler are made.
    Build(env);
    auto cookies = SetCookies(probe_->Test("GET", "/set?refresh=r"));
    ASSERT_EQ(cookies.size(), 3u);
    // The search is case-sensitive and expects the attribute in lower case, unlike HttpOnly and
    // SameSite.
    for (const auto& c : cookies) EXPECT_EQ(c.find("; secure") != std::string::npos, secure) << c;
  }
}

// Logging out needs no session: a request without cookies, body or content type still gets 200 and
// the three clearing cookies.
TEST_F(AuthHandlers, LogoutWithoutCookiesClearsAllThree) {
  auto r = Post("/logout", "", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"auth.auth_logged_out_successfully"})");
  auto cookies = SetCookies(r);
  ASSERT_EQ(cookies.size(), 3u);
  const char* names[] = {
      "access_token=; expires=", "refresh_token=; expires=", "is_authenticated=; expires="};
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(cookies[i].starts_with(names[i])) << cookies[i];
  // The clearing cookies repeat the HttpOnly choice of the ones they replace: present on the
  // access token, absent on the marker.
  EXPECT_NE(cookies[0].find("HttpOnly"), std::string::npos);
  EXPECT_EQ(cookies[2].find("HttpOnly"), std::string::npos);
}

// The route on probe_ has no guard in front of it, so the 401 comes from the handler's own check
// for a session.
TEST_F(AuthHandlers, MeWithoutSessionIsNotAuthenticated) {
  auto r = probe_->Test("GET", "/me");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"error.err_not_authenticated"})");
}

TEST_F(AuthHandlers, GuardRefusesBeforeTouchingTheDatabase) {
  struct Case {
    const char* name;
    Headers headers;
    int status;
    const char* error;
  };
  // The three messages tell how far a request got: no token found, a header of the wrong form, or
  // a token that failed validation. "Bearer" alone has the wrong form, but "Bearer " with its
  // blank is a well-formed header holding an empty token and fails one step later. In the row with
  // both a header and a cookie, the format message proves that the header is judged and the cookie
  // is not used as a fallback.
  const Case cases[] = {
      {"nothing", {}, 401, "authorization token required"},
      {"empty cookie", {{"Cookie", "access_token="}}, 401, "authorization token required"},
      {"lower-case scheme",
       {{"Authorization", "bearer abc"}},
       401,
       "invalid authorization header format"},
      {"scheme only", {{"Authorization", "Bearer"}}, 401, "invalid authorization header format"},
      {"scheme glued to a token",
       {{"Authorization", "Bearerabc"}},
       401,
       "invalid authorization header format"},
      {"two blanks",
       {{"Authorization", "Bearer  abc"}},
       401,
       "invalid authorization header format"},
      {"three parts",
       {{"Authorization", "Bearer abc def"}},
       401,
       "invalid authorization header format"},
      {"bad header beats cookie",
       {{"Authorization", "Basic x"}, {"Cookie", "access_token=a.b.c"}},
       401,
       "invalid authorization header format"},
      {"empty bearer token", {{"Authorization", "Bearer "}}, 401, "invalid or expired token"},
      {"trailing blank after a token",
       {{"Authorization", "Bearer abc "}},
       401,
       "invalid authorization header format"},
      {"garbage token", {{"Authorization", "Bearer a.b.c"}}, 401, "invalid or expired token"},
      {"garbage cookie", {{"Cookie", "access_token=zzz"}}, 401, "invalid or expired token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = probe_->Test("GET", "/guarded/x", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, std::string(R"({"error":")") + c.error + "\"}");
  }
}

}  // namespace
