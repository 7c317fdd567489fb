/*
 * Starts what an HTTP auth test needs and supplies the helpers to drive it. Boot creates a
 * database, starts the mail relay, and passes the settings of both to the server as environment
 * entries. Tests then prepare rows with Insert or SQL, send requests with Post, Get or Login, and
 * check the response, the tables and the mail files the relay writes. Sign and ClaimsFor share the
 * server's secret, so tests can make tokens the server accepts. Derived fixtures change the setup
 * by overriding SetUp and calling Boot with their own entries.
 */
#pragma once
// Shared by the auth integration tests: a fresh database, a recording SMTP relay and the
// server binary configured for both, plus small helpers for cookies, tokens and mail.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "lib/crypto/crypto.hpp"
#include "tests/integration/customers.hpp"
#include "tests/support/files.hpp"
#include "tests/support/google_standin.hpp"
#include "tests/support/support.hpp"

namespace authit {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Both the server's AUTH_JWT_SECRET and the default key of Sign; the two must stay the same value
// or hand-made tokens stop verifying.
inline constexpr const char* kJwtSecret = "it-jwt-secret-5e1f0c";
inline constexpr const char* kSmtpPassword = "it-smtp-password-77aa";
inline constexpr const char* kBaseURL = "http://portal.test:5173";

using support::ReadFile;

// The recording relay (tests/support/smtp_relay.py) on a free loopback port.
class Relay {
 public:
  // Returns null when the helper does not start. Port 0 lets the system choose a free port, and
  // the helper reports the real one, so parallel runs do not collide.
  static std::unique_ptr<Relay> Start(std::vector<std::string> extra = {}) {
    auto r = std::unique_ptr<Relay>(new Relay());
    r->dir_ = support::FreshDir("relay");
    std::filesystem::create_directories(r->dir_ / "out");
    std::vector<std::string> args = {"--port", "0"};
    // In blackhole mode no output directory is passed on. No message files are then expected:
    // Message would wait its full time and return nothing.
    bool blackhole = false;
    for (const auto& a : extra) blackhole = blackhole || a == "--blackhole";
    if (!blackhole) {
      args.push_back("--out");
      args.push_back((r->dir_ / "out").string());
    }
    args.insert(args.end(), extra.begin(), extra.end());
    auto helper = support::StartPythonHelper("smtp_relay.py", r->dir_, std::move(args));
    if (!helper) return nullptr;
    r->proc_ = std::move(helper->process);
    r->port_ = helper->port;
    return r;
  }
  // The process is stopped before its directory is removed, since it may still be writing there.
  // proc_ is null if the start failed. The error_code form of remove_all keeps the destructor from
  // throwing.
  ~Relay() {
    if (proc_) (void)proc_->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int Port() const { return port_; }
  // Message n (1-based) once the relay has written it.
  std::optional<boost::json::object> Message(int n, std::chrono::milliseconds wait = 10s) const {
    const auto file = dir_ / "out" / (std::to_string(n) + ".json");
    const auto until = std::chrono::steady_clock::now() + wait;
    // Mail reaches the relay in another process, so the file is polled every 20 ms until the
    // deadline, 10 seconds by default. The steady clock keeps the wait right if the system time is
    // changed.
    while (!std::filesystem::exists(file)) {
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return boost::json::parse(ReadFile(file)).as_object();
  }
  // Counts upwards from 1.json and stops at the first gap: with 1, 2 and 4 present the result is
  // 2. It does not wait, so mail still on its way is not included.
  int Count() const {
    int n = 0;
    while (std::filesystem::exists(dir_ / "out" / (std::to_string(n + 1) + ".json"))) ++n;
    return n;
  }

 private:
  Relay() = default;
  std::unique_ptr<support::ServerProcess> proc_;
  std::filesystem::path dir_;
  int port_ = 0;
};

// Throws if the key is missing or its value is not a string, so a malformed reply fails the test
// instead of reading as empty.
inline std::string Str(const boost::json::object& o, std::string_view key) {
  return std::string(o.at(key).as_string());
}

// The first 64-hex token after `marker` in text.
inline std::string TokenAfter(const std::string& text, const std::string& marker) {
  std::smatch m;
  // The marker is plain text, but "?" and "." mean something in a regex, so they get a backslash:
  // "verify-email?token=" becomes "verify-email\?token=". Other special characters are not escaped
  // and must not appear in a marker. The result is empty when nothing matches.
  std::regex re(std::regex_replace(marker, std::regex(R"([?.])"), R"(\$&)") + "([0-9a-f]{64})");
  return std::regex_search(text, m, re) ? m[1].str() : std::string();
}

using support::Cookie;
using support::CookieOf;
using support::SetCookies;

// An HMAC-signed compact token with any header and claims.
inline std::string Sign(std::string_view header, std::string_view claims, crypto::Algo algo,
                        std::string_view secret = kJwtSecret) {
  // The signature covers the encoded header and claims with the dot between them. The header is
  // not compared with algo, which lets tests build tokens whose stated algorithm differs from the
  // one used.
  std::string input = crypto::Base64UrlEncode(header) + "." + crypto::Base64UrlEncode(claims);
  return input + "." + crypto::Base64UrlEncode(crypto::Hmac(algo, secret, input).value());
}
// Whole seconds since the epoch, the unit of the "exp" claim.
inline int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
inline std::string ClaimsFor(uint64_t id, int64_t exp) {
  return R"({"user_id":)" + std::to_string(id) + R"(,"email":"x@y.z","exp":)" +
         std::to_string(exp) + "}";
}

class AuthServer : public ::testing::Test {
 protected:
  void SetUp() override { Boot(); }

  // Database, relay (unless one is given) and server; extra env entries win.
  void Boot(std::map<std::string, std::string> extra = {},
            std::vector<std::string> relay_args = {}) {
    // The order matters: the server's environment needs the database settings and the relay's
    // port, so both must exist before it starts. A failed ASSERT leaves Boot early, and because
    // Boot runs inside SetUp, the test body is then skipped.
    auto db = support::TestDb::Create();
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    relay_ = Relay::Start(std::move(relay_args));
    ASSERT_TRUE(relay_) << "relay did not start";
    support::ServerProcess::Options o;
    o.env = db_->ServerEnv();
    const std::map<std::string, std::string> env = {
        {"AUTH_JWT_SECRET", kJwtSecret},
        {"AUTH_JWT_EXPIRATION", "900"},
        {"AUTH_REFRESH_EXPIRATION", "86400"},
        {"APP_BASE_URL", kBaseURL},
        {"APP_ENVIRONMENT", "development"},
        {"APP_NAME", "Brevalo"},
        {"EMAIL_ENABLED", "true"},
        {"EMAIL_SMTP_HOST", "127.0.0.1"},
        {"EMAIL_SMTP_PORT", std::to_string(relay_->Port())},
        {"EMAIL_SMTP_USER", "mailer"},
        {"EMAIL_SMTP_PASSWORD", kSmtpPassword},
        {"EMAIL_FROM", "noreply@brevalo.test"},
        {"EMAIL_FROM_NAME", "Brevalo"},
        {"EMAIL_ADMIN", "admin@brevalo.test"},
        {"EMAIL_TIMEOUT", "5"},
    };
    // Later entries overwrite earlier ones: database settings, then these defaults, then the
    // caller's. With EMAIL_TIMEOUT "1" in extra, the 5 above is replaced. An empty value is still
    // set, not removed, which is how a test blanks the secret.
    for (const auto& [k, v] : env) o.env[k] = v;
    for (const auto& [k, v] : extra) o.env[k] = v;
    auto server = support::ServerProcess::Start(o);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }

  std::string URL(std::string_view path) const { return server_->BaseURL() + std::string(path); }

  support::Response Post(std::string_view path, std::string body, Headers headers = {}) {
    auto r =
        support::Http::Post(URL(path), std::move(body), "application/json", std::move(headers));
    // A transport error is recorded as a test failure, and an empty response is returned so that
    // the caller can go on without a null check.
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : support::Response{};
  }
  support::Response Get(std::string_view path, Headers headers = {}) {
    auto r = support::Http::Get(URL(path), std::move(headers));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : support::Response{};
  }

  // The seeded English text of a Backend key such as "error.err_invalid_token".
  std::string En(std::string_view key) {
    // Splits at the first dot: "error.err_invalid_token" is component "error" and key
    // "err_invalid_token". If there is no such text, the whole key is returned, so a failed
    // comparison shows which one was looked up.
    const auto dot = key.find('.');
    auto row = db_->Sql().First(
        "SELECT t.data FROM orbo_translations t JOIN orbo_components c ON c.id = t.component_id "
        "WHERE t.lang_id = 1 AND c.name = ? AND t.`key` = ?",
        {std::string(key.substr(0, dot)), std::string(key.substr(dot + 1))});
    return row ? row->Text("data") : std::string(key);
  }
  // Serialized by the JSON library, so quotes or other special characters in a translation are
  // escaped before the exact comparison.
  std::string ErrorBody(std::string_view key) {
    boost::json::object o;
    o["error"] = En(key);
    return boost::json::serialize(o);
  }

  // A customer written straight into the table; returns its id.
  uint64_t Insert(const std::string& email, const std::string& password, bool active = true,
                  bool verified = true, const std::string& provider = "local") {
    auto id = customers::InsertCustomer(db_->Sql(), {.email = email,
                                                     .password = password,
                                                     .provider = provider,
                                                     .active = active,
                                                     .verified = verified});
    // A failed insert is reported and gives id 0; the test continues.
    EXPECT_TRUE(id) << (id ? "" : id.error().Text());
    return id ? *id : 0;
  }

  support::Response Login(const std::string& email, const std::string& password) {
    boost::json::object o;
    o["email"] = email;
    o["password"] = password;
    return Post("/api/v1/public/auth/login", boost::json::serialize(o));
  }

  // Members are destroyed in reverse order: the server stops first, then the relay, then the
  // database goes. Reordering them could take the database away from a running server.
  std::unique_ptr<support::TestDb> db_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<support::ServerProcess> server_;
};

}  // namespace authit
