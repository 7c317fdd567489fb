/*
 * Checks the API document compiled into the program from three sides: its bytes against the source
 * file, its content against tables written out here, and its operations against a running server's
 * routes. The first fixture parses the embedded text for each test; the second extends it with a
 * server built without a database. The tables fix order as well as content, so adding an operation
 * or a schema means adding it at the same place here. The route tests leave out operations marked
 * deprecated, which is why the table test pins down exactly which ones carry that mark.
 */
#include "app/api/openapi.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cctype>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/delivery/web/init.hpp"
#include "tests/support/files.hpp"
#include "tests/support/portal.hpp"

namespace {

// The source file, found from this test's own path first (independent of the
// directory the test runs in), else from the source root that CTest runs in.
std::string ReadSourceDocument() {
  // The test lies three directories below the source root, which is what the three steps up in the
  // first candidate undo.
  const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
  for (const auto& path :
       {here / "../../../app/api/openapi.json", std::filesystem::path("app/api/openapi.json")}) {
    if (std::filesystem::exists(path)) return support::ReadFile(path);
  }
  // An empty result stands for a file that was not found; the caller turns it into a failure with
  // its own message.
  return {};
}

class OpenapiDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an error code the parser reports bad JSON through it instead of throwing, so the
    // failure shows the parser's message.
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(api::ApenapiJson, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parsed.is_object());
    doc_ = std::move(parsed.as_object());
  }
  // Looking up a key that is not there throws, so a missing section fails the test at once.
  const boost::json::object& At(std::string_view key) const { return doc_.at(key).as_object(); }
  boost::json::object doc_;
};

TEST(OpenapiEmbedding, CompiledTextIsTheSourceFileByteForByte) {
  const std::string source = ReadSourceDocument();
  // Checked before the comparison so that a file that cannot be found is not reported as a
  // difference in content.
  ASSERT_FALSE(source.empty()) << "app/api/openapi.json not found next to the sources";
  EXPECT_EQ(api::ApenapiJson, source);
  // The comparison above does not stop the test, and back() on an empty view is undefined.
  ASSERT_FALSE(api::ApenapiJson.empty());
  EXPECT_EQ(api::ApenapiJson.back(), '\n');
  EXPECT_TRUE(api::ApenapiJson.starts_with("{\n  \"openapi\": \"3.0.3\",\n"))
      << "pretty-printed with two-space indentation";
  EXPECT_EQ(api::ApenapiJson.find('\r'), std::string_view::npos);
  EXPECT_EQ(api::ApenapiJson.find('\t'), std::string_view::npos);
}

TEST_F(OpenapiDocument, HeaderAndTags) {
  EXPECT_EQ(doc_.at("openapi"), "3.0.3");
  const auto& info = At("info");
  EXPECT_EQ(info.at("title"), "orbo API");
  EXPECT_EQ(info.at("version"), "1.0.0");
  EXPECT_EQ(info.at("contact").at("name"), "API Support");
  // In OpenAPI a requirement at the top applies to every operation that has none of its own, so it
  // would put login and the other open operations behind a token.
  EXPECT_FALSE(doc_.contains("security")) << "no document-wide security requirement";

  const auto& servers = doc_.at("servers").as_array();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].at("description"), "Development server");
  EXPECT_EQ(servers[0].at("url"), "http://localhost:3000");

  constexpr std::array kTags{"Health", "Auth",     "Languages", "Repo",
                             "Admin",  "Settings", "Products",  "Account"};
  const auto& tags = doc_.at("tags").as_array();
  // Stops here on a different count, since the loop below indexes the document by the length of
  // kTags.
  ASSERT_EQ(tags.size(), kTags.size());
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    EXPECT_EQ(tags[i].at("name"), kTags[i]);
    EXPECT_FALSE(tags[i].at("description").as_string().empty());
  }
}

TEST_F(OpenapiDocument, OperationsInDocumentOrder) {
  struct Op {
    std::string_view method, path, tag, id;
    bool guarded;  // either security scheme admits it
  };
  // The operations of the original document in its order, then the account self-service ones
  // (whose PATCH and DELETE share /me with GET).
  constexpr std::array<Op, 44> kOps{{
      {"get", "/health", "Health", "getHealth", false},
      {"get", "/api/v1/langs", "Languages", "getLanguages", false},
      {"get", "/api/v1/translations", "Languages", "getTranslations", false},
      {"get", "/api/v1/translations/reload", "Languages", "reloadTranslations", false},
      {"post", "/api/v1/public/auth/login", "Auth", "login", false},
      {"post", "/api/v1/public/auth/register", "Auth", "register", false},
      {"post", "/api/v1/public/auth/complete-registration", "Auth", "completeRegistration", false},
      {"post", "/api/v1/public/auth/forgot-password", "Auth", "forgotPassword", false},
      {"post", "/api/v1/public/auth/reset-password", "Auth", "resetPassword", false},
      {"post", "/api/v1/public/auth/logout", "Auth", "logout", false},
      {"post", "/api/v1/public/auth/refresh", "Auth", "refreshToken", false},
      {"get", "/api/v1/public/auth/me", "Auth", "getMe", true},
      {"get", "/api/v1/public/auth/google", "Auth", "googleLogin", false},
      {"get", "/api/v1/public/auth/google/callback", "Auth", "googleCallback", false},
      {"get", "/api/v1/restricted/repo/get-repos", "Repo", "getRepos", true},
      {"get", "/api/v1/restricted/repo/get-years", "Repo", "getYears", true},
      {"get", "/api/v1/restricted/repo/get-quarters", "Repo", "getQuarters", true},
      {"get", "/api/v1/restricted/repo/get-issues", "Repo", "getIssues", true},
      {"get", "/api/v1/settings", "Settings", "getSettings", false},
      {"get", "/api/v1/restricted/product-description/get-product-description", "Products",
       "getProductDescription", true},
      {"patch", "/api/v1/public/auth/me", "Account", "updateMe", true},
      {"delete", "/api/v1/public/auth/me", "Account", "deleteMe", true},
      {"post", "/api/v1/public/auth/resend-verification", "Account", "resendVerification", false},
      {"post", "/api/v1/public/auth/change-password", "Account", "changePassword", true},
      {"post", "/api/v1/public/auth/change-email", "Account", "changeEmail", true},
      {"post", "/api/v1/public/auth/confirm-email", "Account", "confirmEmail", false},
      {"get", "/api/v1/public/auth/sessions", "Account", "listSessions", true},
      {"delete", "/api/v1/public/auth/sessions/{id}", "Account", "endSession", true},
      {"post", "/api/v1/public/auth/sessions/revoke-others", "Account", "endOtherSessions", true},
      {"get", "/api/v1/public/auth/me/events", "Account", "listEvents", true},
      {"get", "/api/v1/public/auth/me/export", "Account", "exportAccount", true},
      // The second factor and passkeys.
      {"get", "/api/v1/public/auth/mfa", "Account", "getMfaStatus", true},
      {"post", "/api/v1/public/auth/mfa/totp/setup", "Account", "setupTotp", true},
      {"post", "/api/v1/public/auth/mfa/totp/confirm", "Account", "confirmTotp", true},
      {"delete", "/api/v1/public/auth/mfa/totp", "Account", "disableTotp", true},
      {"post", "/api/v1/public/auth/mfa/recovery-codes", "Account", "regenerateRecoveryCodes",
       true},
      {"post", "/api/v1/public/auth/mfa/verify", "Account", "verifySecondFactor", false},
      {"post", "/api/v1/public/auth/webauthn/register/options", "Account",
       "passkeyRegistrationOptions", true},
      {"post", "/api/v1/public/auth/webauthn/register", "Account", "registerPasskey", true},
      {"post", "/api/v1/public/auth/webauthn/login/options", "Account", "passkeyLoginOptions",
       false},
      {"post", "/api/v1/public/auth/webauthn/login", "Account", "passkeyLogin", false},
      {"get", "/api/v1/public/auth/webauthn/credentials", "Account", "listPasskeys", true},
      {"patch", "/api/v1/public/auth/webauthn/credentials/{id}", "Account", "renamePasskey", true},
      {"delete", "/api/v1/public/auth/webauthn/credentials/{id}", "Account", "deletePasskey", true},
  }};
  const auto& paths = At("paths");
  // Every path of the list once, in the order of its first operation, with no method that the
  // list lacks.
  std::vector<std::string_view> order;
  // Collects paths by first appearance: /api/v1/public/auth/me is listed for get, patch and delete
  // but takes one place, that of its get. The 44 operations come down to 41 paths this way.
  for (const Op& want : kOps)
    if (std::find(order.begin(), order.end(), want.path) == order.end()) order.push_back(want.path);
  // Has to be fatal, because path_it below advances once for each expected path and would
  // otherwise run past the end.
  ASSERT_EQ(paths.size(), order.size());
  std::size_t methods = 0;
  auto path_it = paths.begin();
  for (std::string_view path : order) {
    EXPECT_EQ(path_it->key(), path);
    // Counts every member of a path entry as a method, so an entry with parameters shared by its
    // operations would upset the total.
    methods += path_it->value().as_object().size();
    ++path_it;
  }
  // The loop below finds each listed operation in the document. With equal totals there is then no
  // room for one that the list lacks.
  EXPECT_EQ(methods, kOps.size());
  for (const Op& want : kOps) {
    SCOPED_TRACE(std::string(want.method) + " " + std::string(want.path));
    // Fatal, as the lookups that follow would throw on a missing path or method and hide which one
    // it was.
    ASSERT_TRUE(paths.contains(want.path));
    const auto& item = paths.at(want.path).as_object();
    ASSERT_TRUE(item.contains(want.method));
    const auto& op = item.at(want.method).as_object();
    EXPECT_EQ(std::string_view(op.at("operationId").as_string()), want.id);
    // Compares the whole array, so an operation with a second tag fails as well.
    EXPECT_EQ(op.at("tags"), boost::json::array({boost::json::string(want.tag)}));
    EXPECT_FALSE(op.at("summary").as_string().empty());
    EXPECT_EQ(op.contains("security"), want.guarded);
    if (want.guarded) {
      // Separate entries in this list are alternatives, so the cookie or the bearer token is
      // enough. Both names inside one object would demand both.
      EXPECT_EQ(op.at("security"),
                boost::json::parse(R"([{"CookieAuth": []}, {"BearerAuth": []}])"));
    }
    // Listed, but no route serves them.
    EXPECT_EQ(op.contains("deprecated"), want.path.starts_with("/api/v1/restricted/repo/"));
    // Every error answer names its key in X-Error-Code, and the framework's own are listed.
    const auto& responses = op.at("responses").as_object();
    for (const char* status : {"405", "413", "431", "500", "503"}) {
      SCOPED_TRACE(status);
      EXPECT_TRUE(responses.contains(status));
    }
    for (const auto& [status, response] : responses) {
      SCOPED_TRACE(std::string(status));
      // Points at the answer itself or, after the lookup below, at the shared one it refers to.
      // Either way it points into doc_, so nothing is copied.
      const boost::json::object* r = &response.as_object();
      if (const auto* ref = r->if_contains("$ref")) {
        const std::string_view name = ref->as_string();
        constexpr std::string_view kPrefix = "#/components/responses/";
        // The name is cut off by the length of the prefix, so the text must really start with it.
        // For "#/components/responses/X" the lookup is for "X".
        ASSERT_TRUE(name.starts_with(kPrefix));
        r = &At("components").at("responses").at(name.substr(kPrefix.size())).as_object();
      }
      const auto* content = r->if_contains("content");
      // An answer without a body is not checked further, not even for its error header.
      if (content == nullptr) continue;
      // With exactly one media type allowed, the lookup of application/json below also proves that
      // an error offers nothing else.
      ASSERT_EQ(content->as_object().size(), 1u);
      if (status.starts_with('4') || status.starts_with('5')) {
        // The header has to be the shared reference; an equal definition written out in place
        // would not match.
        EXPECT_EQ(r->at("headers").at("X-Error-Code"),
                  boost::json::parse(R"({"$ref": "#/components/headers/X-Error-Code"})"));
        const auto& schema = content->at("application/json").at("schema");
        EXPECT_TRUE(schema == boost::json::parse(R"({"$ref": "#/components/schemas/Error"})") ||
                    schema == boost::json::parse(R"({"$ref": "#/components/schemas/Message"})"))
            << schema;
      }
    }
  }
  // Every state-changing auth operation names the cross-site guard's 403; the guarded ones
  // their 401.
  for (const auto& [path, item] : paths) {
    // This pass goes over the document rather than over kOps and keeps to the auth paths, which
    // hold operations with and without a guard.
    if (!path.starts_with("/api/v1/public/auth")) continue;
    for (const auto& [method, op] : item.as_object()) {
      SCOPED_TRACE(std::string(method) + " " + std::string(path));
      const auto& responses = op.at("responses").as_object();
      // The method alone decides what counts as changing state, so login and logout need the 403
      // as much as a delete does.
      if (method != "get") {
        EXPECT_TRUE(responses.contains("403"));
      }
      if (op.as_object().contains("security")) {
        EXPECT_TRUE(responses.contains("401"));
      }
    }
  }
}

TEST_F(OpenapiDocument, SecuritySchemesAndSchemas) {
  const auto& components = At("components");
  // The whole object is compared, so an extra member fails too. Boost.JSON ignores the order of
  // members in such a comparison.
  EXPECT_EQ(components.at("securitySchemes").at("CookieAuth"),
            boost::json::parse(R"({"type": "apiKey", "in": "cookie", "name": "access_token",
                                   "description": "Access token in the access_token cookie"})"));
  const auto& bearer = components.at("securitySchemes").at("BearerAuth");
  EXPECT_EQ(bearer.at("type"), "http");
  EXPECT_EQ(bearer.at("scheme"), "bearer");
  EXPECT_EQ(bearer.at("bearerFormat"), "JWT");
  // Two is the full set: the schemes checked above are the same ones that the guarded operations
  // name.
  EXPECT_EQ(components.at("securitySchemes").as_object().size(), 2u);

  // An empty property list is a claim of its own, namely that the schema names no properties;
  // TranslationTree is such a schema.
  struct Schema {
    std::string_view name;
    std::vector<std::string_view> properties;
  };
  const std::vector<Schema> kSchemas{
      {"LoginRequest", {"email", "password"}},
      {"RegisterRequest",
       {"email", "password", "confirm_password", "first_name", "last_name", "lang"}},
      {"CompleteRegistrationRequest", {"token"}},
      {"ResetPasswordRequest", {"token", "password"}},
      {"AuthResponse", {"access_token", "token_type", "expires_in", "user"}},
      {"UserSession", {"user_id", "email", "username", "role", "first_name", "last_name", "lang"}},
      {"Error", {"error"}},
      {"Language",
       {"id", "created_at", "updated_at", "name", "iso_code", "lang_code", "date_format",
        "date_format_short", "rtl", "is_default", "active", "flag"}},
      {"QuarterData", {"time", "quarter"}},
      {"IssueTimeSummary",
       {"issue_id", "issue_name", "user_id", "initials", "created_date", "total_hours_spent"}},
      {"PaginatedIssues", {"items", "items_count"}},
      {"SettingsResponse", {"app", "server", "auth", "features", "version"}},
      {"AppSettings", {"name", "environment", "base_url", "password_regex"}},
      {"ServerSettings", {"port", "host"}},
      {"AuthSettings", {"jwt_expiration", "refresh_expiration"}},
      {"FeatureFlags", {"email_enabled", "oauth_google"}},
      {"VersionInfo", {"version", "commit", "build_date"}},
      // The answers as the server sends them.
      {"Message", {"message"}},
      {"LanguagesEnvelope", {"message", "items", "count"}},
      {"TranslationTree", {}},
      {"TranslationsEnvelope", {"message", "items"}},
      {"ReloadEnvelope", {"message", "items"}},
      {"SettingsEnvelope", {"message", "items", "count"}},
      {"ProductDescription",
       {"product_id", "shop_id", "lang_id", "description", "description_short", "link_rewrite",
        "meta_description", "meta_keywords", "meta_title", "name", "available_now",
        "available_later", "delivery_in_stock", "delivery_out_stock", "usage"}},
      // Account self-service.
      {"ResendVerificationRequest", {"email"}},
      {"ChangePasswordRequest", {"current_password", "new_password", "confirm_password"}},
      {"UpdateProfileRequest", {"first_name", "last_name", "lang"}},
      {"ChangeEmailRequest", {"new_email", "current_password"}},
      {"ConfirmEmailRequest", {"token"}},
      {"DeleteAccountRequest", {"current_password"}},
      {"Session", {"id", "created_at", "last_used_at", "ip", "user_agent", "current"}},
      {"SecurityEvent", {"type", "at", "ip", "user_agent"}},
      {"AccountExport", {"profile", "sessions", "events"}},
      // The second factor and passkeys.
      {"MfaRequiredResponse", {"mfa_required", "mfa_token", "methods"}},
      {"MfaStatus", {"totp", "recovery_codes_left", "passkeys"}},
      {"TotpSetupRequest", {"current_password"}},
      {"TotpSetup", {"secret", "otpauth_uri", "qr_svg"}},
      {"MfaCodeRequest", {"code"}},
      {"RecoveryCodes", {"recovery_codes"}},
      {"DisableTotpRequest", {"current_password", "code"}},
      {"RecoveryCodesRequest", {"code"}},
      {"MfaVerifyRequest", {"mfa_token", "method", "code", "credential"}},
      {"PublicKeyCredentialOptions", {"publicKey"}},
      {"PasskeyRegisterRequest", {"credential", "name"}},
      {"PasskeyLoginRequest", {"credential"}},
      {"Passkey", {"id", "name", "created_at", "last_used_at"}},
      {"PasskeyList", {"credentials"}},
      {"RenamePasskeyRequest", {"name"}},
  };
  const auto& schemas = components.at("schemas").as_object();
  // Fatal for the sake of the iterator below, which moves on once for each expected schema.
  ASSERT_EQ(schemas.size(), kSchemas.size());
  auto it = schemas.begin();
  for (const Schema& want : kSchemas) {
    SCOPED_TRACE(std::string(want.name));
    EXPECT_EQ(it->key(), want.name);
    std::vector<std::string_view> got;
    // A schema without the "properties" member leaves the list empty, which is what
    // TranslationTree expects. The collected names are views into doc_ and stay valid as long as
    // it is not changed.
    if (const auto* properties = it->value().as_object().if_contains("properties"))
      for (const auto& property : properties->as_object()) got.push_back(property.key());
    // Vectors compare element by element, so properties in a different order fail even when the
    // names are the same.
    EXPECT_EQ(got, want.properties);
    ++it;
  }
  // Only the permitted roles are pinned down by value; for the other properties the name is
  // enough.
  EXPECT_EQ(schemas.at("UserSession").at("properties").at("role").at("enum"),
            boost::json::parse(R"(["user", "admin"])"));
}

}  // namespace

namespace {

// The server's real route table, over an empty configuration and no database.
class OpenapiRoutes : public OpenapiDocument {
 protected:
  // Parses the document first and then builds the server, so the tests can hold one against the
  // other. The configuration is filled in before the server is made from it.
  void SetUp() override {
    OpenapiDocument::SetUp();
    cfg_.Auth.JWTSecret = "routes-secret";
    server_ = server::New(server::NewDeps(cfg_, nullptr, store_, langs_));
    ASSERT_TRUE(server_->Setup());
  }
  // "/sessions/{id}" as the router writes it: "/sessions/:id".
  static std::string RouterPattern(std::string_view path) {
    std::string out;
    // Copies character by character and leaves out the closing brace, so the result is one
    // character shorter for each parameter.
    for (char c : path) {
      if (c == '{') {
        out += ':';
      } else if (c != '}') {
        out += c;
      }
    }
    return out;
  }
  // The order of these members matters: langs_ is built from store_, and server_ is declared last
  // so that it is destroyed before the objects handed to it.
  brevalo::config::Config cfg_;
  brevalo::utils::i18n::TranslationsStore store_;
  brevalo::service::langsService::LangService langs_{brevalo::langs::LangsRepo(), store_};
  std::unique_ptr<server::Server> server_;
};

TEST_F(OpenapiRoutes, TheDocumentNamesExactlyTheAPIRoutesTheServerRegisters) {
  // Pairs of method and path in sets make the comparison independent of the order in which either
  // side lists them.
  std::set<std::pair<std::string, std::string>> registered;
  for (auto& [method, pattern] : server_->App().Routes()) {
    // Matching ignores a trailing slash, so "/settings/" is the route of "/settings".
    if (pattern.size() > 1 && pattern.ends_with('/')) pattern.pop_back();
    // Other routes of the server, such as those outside /api/, are no concern of the document and
    // are left out before the comparison.
    if (pattern == "/health" || pattern.starts_with("/api/")) registered.emplace(method, pattern);
  }
  std::set<std::pair<std::string, std::string>> documented;
  for (const auto& [path, item] : At("paths")) {
    for (const auto& [method, op] : item.as_object()) {
      // Kept in the document for the front end's sake; no route serves them.
      if (op.as_object().contains("deprecated")) continue;
      std::string upper(method);
      // The document writes methods in lower case and the server in upper case. The inner cast is
      // needed because toupper is undefined for a negative char.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // A delete of "/api/v1/public/auth/sessions/{id}" is entered as DELETE with
      // "/api/v1/public/auth/sessions/:id", the form the router reports.
      documented.emplace(upper, RouterPattern(path));
    }
  }
  // The two loops look from opposite sides and do not stop at the first difference, so one run
  // names every missing entry in either list.
  for (const auto& r : registered)
    EXPECT_TRUE(documented.contains(r)) << "undocumented: " << r.first << " " << r.second;
  for (const auto& d : documented)
    EXPECT_TRUE(registered.contains(d)) << "no route: " << d.first << " " << d.second;
}

TEST_F(OpenapiRoutes, TheOperationsWithSecurityAreTheOnesBehindTheGuard) {
  for (const auto& [path, item] : At("paths")) {
    for (const auto& [method, op] : item.as_object()) {
      if (op.as_object().contains("deprecated")) continue;
      SCOPED_TRACE(std::string(method) + " " + std::string(path));
      std::string target = RouterPattern(path);
      // Any value serves for a parameter: the guard answers before the handler reads it.
      for (std::size_t at; (at = target.find(":id")) != std::string::npos;)
        target.replace(at, 3, "1");
      std::string upper(method);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // The request carries neither cookie nor bearer token, so a guarded route has to turn it
      // away.
      const auto res = server_->App().Test(upper, target);
      // The status alone is not enough, since a handler may answer 401 for its own reasons. Only
      // together with this error key does it count as the guard's answer.
      const bool guarded = res.status == 401 &&
                           res.Header("X-Error-Code") == "error.err_authorization_token_required";
      // Equality catches both mistakes: a guarded route documented as open, and an open one
      // documented as guarded.
      EXPECT_EQ(guarded, op.as_object().contains("security")) << res.status << " " << res.body;
    }
  }
}

}  // namespace
