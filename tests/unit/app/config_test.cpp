/*
 * Runs config::Load against controlled environments and .env files, and checks both the Config it
 * returns and the exact error lines it logs. A Case carries variables, .env text, expected lines
 * and a check; RunAll passes the cases one by one to Run, which prepares a working directory,
 * points standard error at a file while Load runs, and returns the configuration with the lines.
 * Environment, current directory, standard error and log format belong to the whole process: SetUp
 * and TearDown save and restore the first two, Run the third, and the format test resets the last
 * itself. The .env parser is also tested directly on text.
 */
#include "app/config/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "app/config/dotenv.hpp"
#include "lib/log/log.hpp"
#include "tests/support/portal.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Every variable that the configuration reads, plus look-alikes that must have no effect.
const char* const kVariables[] = {
    "DB_HOST",
    "DB_PORT",
    "DB_USER",
    "DB_PASSWORD",
    "DB_NAME",
    "SSLMode",
    "MaxIdleConns",
    "MaxOpenConns",
    "ConnMaxLifetime",
    "SERVER_PORT",
    "SERVER_HOST",
    "AUTH_JWT_SECRET",
    "AUTH_JWT_EXPIRATION",
    "AUTH_REFRESH_EXPIRATION",
    "OAUTH_GOOGLE_CLIENT_ID",
    "OAUTH_GOOGLE_CLIENT_SECRET",
    "OAUTH_GOOGLE_REDIRECT_URL",
    "Scopes",
    "OAUTH_GOOGLE_AUTH_URL",
    "OAUTH_GOOGLE_TOKEN_URL",
    "OAUTH_GOOGLE_USERINFO_URL",
    "OAUTH_GOOGLE_TIMEOUT",
    "APP_NAME",
    "APP_VERSION",
    "APP_ENVIRONMENT",
    "APP_BASE_URL",
    "EMAIL_SMTP_HOST",
    "EMAIL_SMTP_PORT",
    "EMAIL_SMTP_USER",
    "EMAIL_SMTP_PASSWORD",
    "EMAIL_FROM",
    "EMAIL_FROM_NAME",
    "EMAIL_ADMIN",
    "EMAIL_ENABLED",
    "EMAIL_TIMEOUT",
    "I18N_LANGS",
    "PDF_SERVER_URL",
    "AUTH_TRUSTED_PROXIES",
    "AUTH_ALLOWED_ORIGINS",
    "AUTH_THROTTLE_WINDOW",
    "AUTH_THROTTLE_ACCOUNT_FAILURES",
    "AUTH_THROTTLE_CLIENT_FAILURES",
    "AUTH_THROTTLE_FORGOT_PASSWORD",
    "AUTH_THROTTLE_REGISTER",
    "AUTH_THROTTLE_ENABLED",
    "LOG_FORMAT",
    "MAXIDLECONNS",
    "SCOPES",
    "SSLMODE",
    "DB_SSLMODE",
};

// What Load logs when the working directory holds no .env. Cases with std::nullopt and no
// directory of that name expect it as their first line; cases that pass "" get an empty file
// instead and expect no such line.
constexpr const char* kNoDotEnv = "not possible to load env: open .env: no such file or directory";

// One run of Load. The name is also the scratch subdirectory, so it must be unique within a test:
// a repeated one would find the earlier case's .env still in place.
struct Case {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  std::optional<std::string> dotenv;  // no file when absent
  Strings errors;                     // the error lines, in order, without date and level
  // May be left empty, in which case RunAll compares the log lines alone.
  std::function<void(const config::Config&)> check;
  // Comes last and has a default, so the other initialisers can leave it out. Set it only when
  // dotenv is absent, because the file and the directory would need the same name.
  bool dotenv_is_directory = false;
};

// Runs Load in a scratch working directory with only the case's variables set, and captures
// what it logs on standard error.
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // A null from getenv means unset and is not recorded, while a variable set to an empty value
    // is. The value is copied into a string, since getenv's pointer need not survive the later
    // setenv and unsetenv calls.
    for (const char* v : kVariables) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
    }
    old_cwd_ = fs::current_path();
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/config_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Goes back before deleting, so that later tests do not run in a current directory that no
    // longer exists.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    // Clears the whole list before putting the saved values back. Restoring alone would leave
    // behind a variable that a case set but that was unset before the test.
    for (const char* v : kVariables) unsetenv(v);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

  // Returns the configuration and the logged lines.
  std::pair<config::Config, Strings> Run(const Case& c) {
    // Starts each case from nothing, so a value from the outer environment or the preceding case
    // cannot pass for a default.
    for (const char* v : kVariables) unsetenv(v);
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    const fs::path work = dir_ / c.name;
    fs::create_directories(work);
    // Binary mode writes the text exactly as the case gives it, including a carriage return. The
    // temporary stream closes at the end of the statement, so the content is in the file before
    // Load reads it. An empty string still creates the file.
    if (c.dotenv) std::ofstream(work / ".env", std::ios::binary) << *c.dotenv;
    if (c.dotenv_is_directory) fs::create_directory(work / ".env");
    fs::current_path(work);

    const fs::path log_path = work / "stderr.log";
    // The swap is made on the descriptor, so it catches output whichever stream it was written
    // through. saved_fd keeps the original open for the second dup2; without it the rest of the
    // test program would go on writing to this log.
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int saved_fd = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    // Nothing but Load runs between the two dup2 calls, so no output of the test itself ends up
    // among the lines.
    config::Config cfg = config::Load();
    ::dup2(saved_fd, STDERR_FILENO);
    ::close(saved_fd);
    ::close(fd);

    Strings lines;
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) {
      // "YYYY/MM/DD HH:MM:SS ERROR " comes first on every line.
      EXPECT_GT(line.size(), 26u) << line;
      // Date and time fill positions 0 to 18 (10 + 1 + 8 characters), " ERROR " takes 19 to 25,
      // and the message starts at 26.
      EXPECT_EQ(line.substr(19, 7), " ERROR ") << line;
      // A line with nothing after the prefix is kept whole, so it shows up in the comparison with
      // the expected lines.
      lines.push_back(line.size() > 26 ? line.substr(26) : line);
    }
    return {std::move(cfg), std::move(lines)};
  }

  // The checks do not abort, so one failing case does not hide the results of those after it, and
  // the trace names the case each failure belongs to. Lines are compared as a whole list: an
  // extra, missing or reordered line fails.
  void RunAll(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto [cfg, lines] = Run(c);
      EXPECT_EQ(lines, c.errors);
      if (c.check) c.check(cfg);
    }
  }

 private:
  // Parent of the per-case directories; TearDown removes it with everything in it.
  fs::path dir_;
  fs::path old_cwd_;
  // Holds an entry only for a listed variable that was set before the test; the others stay unset
  // after TearDown.
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A missing .env is logged but does not stop loading: each group still gets its defaults. Fields
// without one, such as the database port and user or the JWT secret, come out as zero or empty and
// add no error line.
TEST_F(ConfigLoad, DefaultsWithoutAnyVariable) {
  RunAll({{"defaults", {}, std::nullopt, {kNoDotEnv}, [](const config::Config& c) {
             EXPECT_EQ(c.Database.Host, "localhost");
             EXPECT_EQ(c.Database.Port, 0);
             EXPECT_EQ(c.Database.User, "");
             EXPECT_EQ(c.Database.SSLMode, "disable");
             EXPECT_EQ(c.Database.MaxIdleConns, 10);
             EXPECT_EQ(c.Database.MaxOpenConns, 100);
             EXPECT_EQ(c.Database.ConnMaxLifetime, 1h);
             // User, password and name are empty here, yet their separators stay, which gives
             // ":@tcp(localhost:0)/" before the fixed parameters.
             EXPECT_EQ(c.Database.GetDSN(),
                       ":@tcp(localhost:0)/?charset=utf8mb4&parseTime=True&loc=Local");
             EXPECT_EQ(c.Server.Port, 3000);
             EXPECT_EQ(c.Server.Host, "0.0.0.0");
             EXPECT_EQ(c.Auth.JWTSecret, "");
             EXPECT_EQ(c.Auth.JWTExpiration, 0);
             EXPECT_EQ(c.Auth.RefreshExpiration, 0);
             const auto& g = c.OAuth.Google;
             EXPECT_EQ(g.ClientID, "");
             EXPECT_TRUE(g.Scopes.empty());
             EXPECT_EQ(g.AuthURL, "https://accounts.google.com/o/oauth2/auth");
             EXPECT_EQ(g.TokenURL, "https://oauth2.googleapis.com/token");
             EXPECT_EQ(g.UserInfoURL, "https://www.googleapis.com/oauth2/v2/userinfo");
             EXPECT_EQ(g.TimeoutSeconds, 10);
             EXPECT_EQ(c.App.Name, "Brevalo");
             EXPECT_EQ(c.App.Version, "1.0.0");
             EXPECT_EQ(c.App.Environment, "development");
             EXPECT_EQ(c.App.BaseURL, "http://localhost:5173");
             EXPECT_EQ(c.Email.SMTPHost, "localhost");
             EXPECT_EQ(c.Email.SMTPPort, 587);
             EXPECT_EQ(c.Email.FromEmail, "noreply@localhost");
             EXPECT_EQ(c.Email.FromName, "Brevalo");
             EXPECT_EQ(c.Email.AdminEmail, "admin@localhost");
             EXPECT_FALSE(c.Email.Enabled);
             EXPECT_EQ(c.Email.TimeoutSeconds, 30);
             EXPECT_EQ(c.I18n.Langs, (Strings{"en", "pl"}));
             EXPECT_EQ(c.Pdf.ServerUrl, "http://localhost:8000");
           }}});
}

TEST_F(ConfigLoad, EnvironmentAndDotEnv) {
  RunAll({
      {"environment wins over .env",
       {{"SERVER_PORT", "8080"}, {"DB_PASSWORD", "p@ss:w/rd"}},
       "SERVER_PORT=9090\nSERVER_HOST=127.0.0.1\nDB_USER=shop\nDB_PASSWORD=fromfile\n"
       "DB_HOST=db.local\nDB_PORT=3306\nDB_NAME=store\n",
       {},
       [](const config::Config& c) {
         // Precedence is decided per variable: SERVER_PORT is 8080 from the environment although
         // the file says 9090, while SERVER_HOST, which only the file sets, still comes from the
         // file.
         EXPECT_EQ(c.Server.Port, 8080);
         EXPECT_EQ(c.Server.Host, "127.0.0.1");
         // Nothing in the data source name is escaped.
         EXPECT_EQ(
             c.Database.GetDSN(),
             "shop:p@ss:w/rd@tcp(db.local:3306)/store?charset=utf8mb4&parseTime=True&loc=Local");
       }},
      {".env syntax",
       {},
       "# a comment\n"
       "\n"
       "export DB_USER=admin\n"
       "DB_PASSWORD='p#ss w\"rd'\n"
       "DB_NAME=\"shop\\nline\" # comment\n"
       "  APP_NAME = My Portal # trailing comment\r\n"
       "APP_ENVIRONMENT=production\n"
       "EMAIL_FROM_NAME=\"two\n"
       "lines\"\n"
       "SERVER_HOST=first\n"
       "SERVER_HOST=last",
       {},
       [](const config::Config& c) {
         // The export prefix is not part of the name, and the comment line and blank line before
         // it are skipped.
         EXPECT_EQ(c.Database.User, "admin");
         // Single quotes keep everything literal: the # starts no comment and the double quote is
         // an ordinary character.
         EXPECT_EQ(c.Database.Password, "p#ss w\"rd");
         // Inside double quotes a backslash followed by n becomes a line break, and a comment may
         // follow the closing quote.
         EXPECT_EQ(c.Database.Name, "shop\nline");
         // Without quotes, the spaces around name and value, the trailing comment and the carriage
         // return are cut; the space inside the value stays.
         EXPECT_EQ(c.App.Name, "My Portal");
         EXPECT_EQ(c.App.Environment, "production");
         // A double-quoted value may run across a real line break, which becomes part of it.
         EXPECT_EQ(c.Email.FromName, "two\nlines");
         // The later of two assignments to one name wins, and the last line needs no newline at
         // its end.
         EXPECT_EQ(c.Server.Host, "last");
       }},
      {"a malformed .env applies nothing",
       {},
       "SERVER_PORT=9090\nTHIS IS BAD\n",
       {R"(not possible to load env: .env line 2: unexpected character "I" in variable name)"},
       [](const config::Config& c) { EXPECT_EQ(c.Server.Port, 3000); }},
      {"an empty variable is present",
       {{"APP_NAME", ""}, {"DB_HOST", ""}},
       std::nullopt,
       {kNoDotEnv},
       [](const config::Config& c) {
         // Set but empty is not the same as unset: these two come out empty instead of "Brevalo"
         // and "localhost", while APP_VERSION, which is unset, takes its default.
         EXPECT_EQ(c.App.Name, "");
         EXPECT_EQ(c.Database.Host, "");
         EXPECT_EQ(c.App.Version, "1.0.0");
       }},
  });
}

// A group's fields are filled in a fixed order until a conversion fails. The failed field and
// those after it keep their zero values, not their defaults, and the group logs one line; the
// other groups load as usual. Changing the order of fields within a group therefore changes these
// results.
TEST_F(ConfigLoad, AFailedConversionStopsItsGroupOnly) {
  RunAll({
      {"bad DB_PORT",
       {{"DB_HOST", "dbhost"}, {"DB_PORT", "x"}, {"DB_USER", "u"}, {"MaxIdleConns", "5"}},
       std::nullopt,
       {kNoDotEnv,
        R"(not possible to load env variables for database : env DB_PORT: strconv.ParseInt: parsing "x": invalid syntax)"},
       [](const config::Config& c) {
         EXPECT_EQ(c.Database.Host, "dbhost");
         EXPECT_EQ(c.Database.Port, 0);
         // DB_USER is "u" in the environment but comes after the bad DB_PORT, so it is never
         // reached. MaxIdleConns is 0 for the same reason, neither the 5 that was set nor the
         // default 10.
         EXPECT_EQ(c.Database.User, "");
         EXPECT_EQ(c.Database.SSLMode, "");
         EXPECT_EQ(c.Database.MaxIdleConns, 0);
         EXPECT_EQ(c.Database.MaxOpenConns, 0);
         EXPECT_EQ(c.Database.ConnMaxLifetime, 0ns);
         EXPECT_EQ(c.Server.Port, 3000);
         EXPECT_EQ(c.App.Name, "Brevalo");
       }},
      {"every failing group logs in load order",
       {{"DB_PORT", "3306"},
        {"ConnMaxLifetime", "30"},
        {"SERVER_PORT", "99999999999999999999"},
        {"AUTH_JWT_EXPIRATION", "1h"},
        {"OAUTH_GOOGLE_TIMEOUT", "ten"},
        {"EMAIL_ENABLED", "yes"}},
       "",
       {R"(not possible to load env variables for database : env ConnMaxLifetime: time: missing unit in duration "30")",
        R"(not possible to load env variables for server : env SERVER_PORT: strconv.ParseInt: parsing "99999999999999999999": value out of range)",
        R"(not possible to load env variables for auth : env AUTH_JWT_EXPIRATION: strconv.ParseInt: parsing "1h": invalid syntax)",
        R"(not possible to load env variables for outh google : env OAUTH_GOOGLE_TIMEOUT: strconv.ParseInt: parsing "ten": invalid syntax)",
        R"(not possible to load env variables for email : env EMAIL_ENABLED: strconv.ParseBool: parsing "yes": invalid syntax)"},
       [](const config::Config& c) {
         // Fields before the failure keep what they got.
         EXPECT_EQ(c.Database.Port, 3306);
         EXPECT_EQ(c.Database.MaxOpenConns, 100);
         // A duration needs a unit, so "30" fails and leaves zero instead of the default hour.
         // MaxOpenConns comes earlier and already has its 100.
         EXPECT_EQ(c.Database.ConnMaxLifetime, 0ns);
         EXPECT_EQ(c.Server.Host, "");
         EXPECT_EQ(c.OAuth.Google.UserInfoURL, "https://www.googleapis.com/oauth2/v2/userinfo");
         // The sender name is read before EMAIL_ENABLED and has its default; the timeout is read
         // after it and stays 0 instead of 30.
         EXPECT_EQ(c.Email.FromName, "Brevalo");
         EXPECT_EQ(c.Email.TimeoutSeconds, 0);
         EXPECT_EQ(c.I18n.Langs, (Strings{"en", "pl"}));
         EXPECT_EQ(c.Pdf.ServerUrl, "http://localhost:8000");
       }},
  });
}

// Some variables carry the name of their field and match in that exact case only. The cases pass
// "" as .env text, so the file exists and no error line is expected.
TEST_F(ConfigLoad, FieldNamedVariablesAndConversions) {
  RunAll({
      {"MaxIdleConns exact case",
       {{"MaxIdleConns", "5"}},
       "",
       {},
       [](const config::Config& c) { EXPECT_EQ(c.Database.MaxIdleConns, 5); }},
      {"MAXIDLECONNS has no effect",
       {{"MAXIDLECONNS", "5"}, {"SSLMODE", "require"}},
       "",
       {},
       [](const config::Config& c) {
         // These two names differ from the ones Load reads only in case, so both are ignored
         // without an error and the defaults remain.
         EXPECT_EQ(c.Database.MaxIdleConns, 10);
         EXPECT_EQ(c.Database.SSLMode, "disable");
       }},
      {"ConnMaxLifetime 30m",
       {{"ConnMaxLifetime", "30m"}, {"SSLMode", "require"}},
       "",
       {},
       [](const config::Config& c) {
         EXPECT_EQ(c.Database.ConnMaxLifetime, 30min);
         EXPECT_EQ(c.Database.SSLMode, "require");
       }},
      {"ConnMaxLifetime 1h30m15.5s",
       {{"ConnMaxLifetime", "1h30m15.5s"}},
       "",
       {},
       [](const config::Config& c) {
         // Units add up and may carry a fraction: 3600 s + 1800 s + 15.5 s makes 5415.5 s.
         EXPECT_EQ(c.Database.ConnMaxLifetime, 1h + 30min + 15500ms);
       }},
      {"Scopes",
       {{"Scopes", " openid, email ,,profile"}},
       "",
       {},
       [](const config::Config& c) {
         // The text is split at commas, each piece is trimmed, and the empty piece between the two
         // adjacent commas is dropped.
         EXPECT_EQ(c.OAuth.Google.Scopes, (Strings{"openid", "email", "profile"}));
       }},
      {"SCOPES has no effect",
       {{"SCOPES", "openid"}},
       "",
       {},
       [](const config::Config& c) { EXPECT_TRUE(c.OAuth.Google.Scopes.empty()); }},
      {"I18N_LANGS trimmed",
       {{"I18N_LANGS", "  de , ,fr,,\tit  "}},
       "",
       {},
       [](const config::Config& c) {
         // The pieces are "  de ", " ", "fr", "" and a tab followed by "it  ". Tabs are trimmed
         // like spaces, and a piece that is blank after trimming is dropped, which leaves three.
         EXPECT_EQ(c.I18n.Langs, (Strings{"de", "fr", "it"}));
       }},
      {"I18N_LANGS empty",
       {{"I18N_LANGS", ""}},
       "",
       {},
       [](const config::Config& c) { EXPECT_TRUE(c.I18n.Langs.empty()); }},
      {"EMAIL_ENABLED TRUE",
       {{"EMAIL_ENABLED", "TRUE"}},
       "",
       {},
       [](const config::Config& c) { EXPECT_TRUE(c.Email.Enabled); }},
      {"EMAIL_ENABLED 1",
       {{"EMAIL_ENABLED", "1"}, {"EMAIL_TIMEOUT", "5"}},
       "",
       {},
       [](const config::Config& c) {
         // "1" and "TRUE" both count as true, whereas "yes" is a conversion error in the test
         // above.
         EXPECT_TRUE(c.Email.Enabled);
         EXPECT_EQ(c.Email.TimeoutSeconds, 5);
       }},
      {"signed integers",
       {{"SERVER_PORT", "+8081"}, {"AUTH_JWT_EXPIRATION", "-60"}},
       "",
       {},
       [](const config::Config& c) {
         // A leading plus sign is accepted, and a negative expiration is kept as -60 without an
         // error line.
         EXPECT_EQ(c.Server.Port, 8081);
         EXPECT_EQ(c.Auth.JWTExpiration, -60);
       }},
      {"text kept as is",
       {{"APP_BASE_URL", " https://portal.example.com/ "}},
       "",
       {},
       [](const config::Config& c) { EXPECT_EQ(c.App.BaseURL, " https://portal.example.com/ "); }},
  });
}

// The failure to read the file is logged, but the environment still applies, so the port is 1234.
// The trailing true in the case sets dotenv_is_directory.
TEST_F(ConfigLoad, UnreadableDotEnv) {
  // A directory named .env opens but cannot be read.
  RunAll({{"directory",
           {{"SERVER_PORT", "1234"}},
           std::nullopt,
           {"not possible to load env: read .env: is a directory"},
           [](const config::Config& c) { EXPECT_EQ(c.Server.Port, 1234); },
           true}});
}

// The format is set before the first line, from the environment or .env; anything but text or
// json is an error line and leaves the classic lines.
TEST_F(ConfigLoad, LogFormat) {
  // The value is compared with its case, so "JSON" is refused while "json" is accepted. The json
  // case expects no error lines, which matters because Run checks each line against the fixed text
  // prefix.
  RunAll({
      {"default",
       {},
       "",
       {},
       [](const config::Config& c) {
         EXPECT_EQ(c.Log.Format, "text");
         EXPECT_EQ(logging::CurrentFormat(), logging::Format::kText);
       }},
      {"unknown",
       {{"LOG_FORMAT", "JSON"}},
       "",
       {"not possible to load env variables for log : env LOG_FORMAT: \"JSON\" is neither text "
        "nor json"},
       [](const config::Config&) { EXPECT_EQ(logging::CurrentFormat(), logging::Format::kText); }},
      {"from .env",
       {},
       "LOG_FORMAT=json\n",
       {},
       [](const config::Config& c) {
         EXPECT_EQ(c.Log.Format, "json");
         EXPECT_EQ(logging::CurrentFormat(), logging::Format::kJSON);
       }},
  });
  // The last case left the process-wide format at JSON. Without this reset, later tests in the
  // same process would log lines that Run cannot match against its text prefix.
  logging::SetFormat(logging::Format::kText);
}

TEST(ParseDotEnv, MalformedTextIsReportedWithItsLine) {
  struct Bad {
    const char* text;
    const char* err;
  };
  const Bad cases[] = {
      {"A=1\nB\n", R"(.env line 2: missing "=" after "B")"},
      {"A-B=1", R"(.env line 1: unexpected character "-" in variable name)"},
      {"=1", R"(.env line 1: unexpected character "=" in variable name)"},
      {"1A=1", R"(.env line 1: unexpected character "1" in variable name)"},
      {"A='open\n", ".env line 1: unterminated single-quoted value"},
      {"\n\nA=\"open\nmore\n", ".env line 3: unterminated double-quoted value"},
      {"A='x' y", ".env line 1: unexpected text after the closing quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = config::ParseDotEnv(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.err);
  }
  // A # inside an unquoted word is kept, so A is x#y. In double quotes the escapes for tab,
  // backslash and dollar are replaced, while the unknown \q keeps its backslash. The word export
  // is a prefix only when a name follows; in export=1 it is the name itself.
  const auto ok = config::ParseDotEnv("export  A = x#y\nB=\nC=\"a\\tb\\\\c\\$d\\q\"\nexport=1\n");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, (config::EnvAssignments{
                     {"A", "x#y"}, {"B", ""}, {"C", "a\tb\\c$d\\q"}, {"export", "1"}}));
}

// The switch is on by default, so the false in the last case shows that it is read after the
// limits. Keep that order: a switch read before a malformed limit would be on while the limits
// after it were zero.
TEST_F(ConfigLoad, SecuritySettings) {
  RunAll({
      {"defaults",
       {},
       std::nullopt,
       {kNoDotEnv},
       [](const config::Config& c) {
         const auto& s = c.Security;
         EXPECT_TRUE(s.TrustedProxies.empty());
         EXPECT_TRUE(s.AllowedOrigins.empty());
         EXPECT_EQ(s.ThrottleWindow, 15min);
         EXPECT_EQ(s.ThrottleAccountFailures, 10);
         EXPECT_EQ(s.ThrottleClientFailures, 200);
         EXPECT_EQ(s.ThrottleForgotPassword, 30);
         EXPECT_EQ(s.ThrottleRegister, 30);
         EXPECT_TRUE(s.ThrottleEnabled);
       }},
      {"set",
       {{"AUTH_TRUSTED_PROXIES", "10.0.0.1, 10.0.0.2"},
        {"AUTH_ALLOWED_ORIGINS", "https://shop.example"},
        {"AUTH_THROTTLE_WINDOW", "1m"},
        {"AUTH_THROTTLE_ACCOUNT_FAILURES", "3"},
        {"AUTH_THROTTLE_ENABLED", "false"}},
       std::nullopt,
       {kNoDotEnv},
       [](const config::Config& c) {
         const auto& s = c.Security;
         EXPECT_EQ(s.TrustedProxies, (Strings{"10.0.0.1", "10.0.0.2"}));
         EXPECT_EQ(s.AllowedOrigins, (Strings{"https://shop.example"}));
         EXPECT_EQ(s.ThrottleWindow, 1min);
         EXPECT_EQ(s.ThrottleAccountFailures, 3);
         EXPECT_FALSE(s.ThrottleEnabled);
       }},
      // A malformed limit leaves the switch at its zero value: off, never zero limits.
      {"malformed limit",
       {{"AUTH_THROTTLE_CLIENT_FAILURES", "many"}},
       std::nullopt,
       {kNoDotEnv,
        R"(not possible to load env variables for security : env AUTH_THROTTLE_CLIENT_FAILURES: strconv.ParseInt: parsing "many": invalid syntax)"},
       [](const config::Config& c) { EXPECT_FALSE(c.Security.ThrottleEnabled); }},
  });
}

}  // namespace
