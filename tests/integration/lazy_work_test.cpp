// Work a request does not need is not done: the statements the database executed for the
// server (counted in the database's own general log, filtered to an account only this server
// uses), and files changed on disk while the server keeps them in memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using support::Http;

class LazyWork : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = support::TestDb::Create();
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    // French exists without texts; English and Polish answer with different texts.
    Exec("UPDATE orbo_translations SET data = 'Dobrze' WHERE lang_id = 2 AND `key` = 'message_ok'");
    Exec(
        "INSERT INTO orbo_language (id, created_at, name, iso_code, lang_code, date_format, "
        "date_format_short, rtl, is_default, active, flag) VALUES "
        "(4, NOW(), 'Français', 'fr', 'fr-FR', 'd/m/Y', 'd/m/Y', 0, 0, 1, 'fr')");
    // An account of this server's own, so that the log shows its statements and nobody else's.
    user_ = "lazy" + std::to_string(::getpid());
    Exec("CREATE USER '" + user_ + "'@'127.0.0.1' IDENTIFIED BY 'lazy-pw'");
    Exec("GRANT ALL PRIVILEGES ON `" + db_->Name() + "`.* TO '" + user_ + "'@'127.0.0.1'");
    // Left on for the rest of the run: other tests may be counting at the same time.
    Exec("SET GLOBAL log_output = 'TABLE'");
    Exec("SET GLOBAL general_log = 1");

    work_ = support::FreshDir("lazy-work");
    fs::create_directories(work_ / "assets/public/img");
    fs::create_directories(work_ / "assets/public/dist");
    Write("assets/public/small.js", "let small = 1;");
    Write("assets/public/large.bin", std::string(200 * 1024, 'L'));
    Write("assets/public/img/favicon.ico", "ICO");
    Write("assets/public/dist/index.html", "<html>app</html>");
    fs::create_directory_symlink(support::RepoRoot() / "app", work_ / "app");
    fs::create_directory_symlink(support::RepoRoot() / "db", work_ / "db");

    support::ServerProcess::Options opts;
    opts.env = db_->ServerEnv();
    opts.env["DB_USER"] = user_;
    opts.env["DB_PASSWORD"] = "lazy-pw";
    // The log counts every statement of this user: the timers' own work (the throttle's purge,
    // the translations' change check) would show up in whichever request's window it fell.
    opts.env["AUTH_THROTTLE_ENABLED"] = "false";
    opts.env["I18N_RELOAD_CHECK"] = "0";
    opts.workdir = work_;
    auto srv = support::ServerProcess::Start(opts);
    ASSERT_TRUE(srv) << srv.error().Text();
    srv_ = std::move(*srv);
  }
  void TearDown() override {
    srv_.reset();
    if (db_) (void)db_->Sql().Exec("DROP USER IF EXISTS '" + user_ + "'@'127.0.0.1'");
  }
  void Exec(const std::string& q) {
    auto r = db_->Sql().Exec(q);
    ASSERT_TRUE(r) << q << ": " << r.error().Text();
  }
  void Write(const std::string& rel, const std::string& content) {
    std::ofstream(work_ / rel, std::ios::binary) << content;
  }

  // Every statement the database executed for this server so far, in order.
  std::vector<std::string> Statements() {
    auto rows = db_->Sql().Query(
        "SELECT CONVERT(argument USING utf8mb4) AS q FROM mysql.general_log "
        "WHERE user_host LIKE ? AND command_type IN ('Query', 'Execute')",
        {user_ + "[%"});
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.Text("q"));
    return out;
  }
  // The language lookups among the statements run while fn ran, by what they look for
  // ("id 2", "iso fr", "default"); any other statement shows as itself.
  template <class Fn>
  std::vector<std::string> LookupsDuring(Fn fn) {
    const std::size_t before = Statements().size();
    fn();
    std::vector<std::string> all = Statements();
    std::vector<std::string> out;
    for (std::size_t i = before; i < all.size(); ++i) out.push_back(Lookup(all[i]));
    return out;
  }
  static std::string Lookup(const std::string& q) {
    if (q.find("FROM orbo_language") == std::string::npos) return q;
    if (auto p = q.find("WHERE id = "); p != std::string::npos)
      return "id " + q.substr(p + 11, q.find(' ', p + 11) - p - 11);
    if (auto p = q.find("WHERE iso_code = '"); p != std::string::npos)
      return "iso " + q.substr(p + 18, q.find('\'', p + 18) - p - 18);
    if (q.find("WHERE is_default = 1") != std::string::npos) return "default";
    return q;
  }
  support::Response Get(const std::string& target,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = Http::Get(srv_->BaseURL() + target, std::move(headers));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : support::Response{};
  }

  std::unique_ptr<support::TestDb> db_;
  std::unique_ptr<support::ServerProcess> srv_;
  std::string user_;
  fs::path work_;
};

TEST_F(LazyWork, RequestsThatNeedNoLanguageMakeNoQuery) {
  // Every source of a language is present, so nothing but laziness keeps the lookups away.
  const std::vector<std::pair<std::string, std::string>> sources = {{"Cookie", "lang_id=2"},
                                                                    {"Accept-Language", "pl"}};
  struct Case {
    const char* target;
    int status;
    const char* body;  // "" when not compared
  };
  const Case cases[] = {
      {"/small.js?lang_id=2", 200, "let small = 1;"},
      {"/large.bin?lang_id=2", 200, ""},
      {"/favicon.ico?lang_id=2", 200, "ICO"},
      {"/health?lang_id=2", 200, ""},
      {"/openapi.json?lang_id=2", 200, ""},
      {"/swagger?lang_id=2", 302, ""},
      {"/swagger/index.html?lang_id=2", 200, ""},
      {"/?lang_id=2", 200, "<html>app</html>"},           // dist's index
      {"/orders/42?lang_id=2", 200, "<html>app</html>"},  // the fallback page
      {"/api/v1/nothing-here?lang_id=2", 200, "<html>app</html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    for (int round = 0; round < 2; ++round) {  // first read from disk, then from memory
      auto lookups = LookupsDuring([&] {
        auto r = Get(c.target, sources);
        EXPECT_EQ(r.status, c.status);
        if (*c.body) {
          EXPECT_EQ(r.body, c.body);
        }
      });
      EXPECT_EQ(lookups, std::vector<std::string>{});
    }
  }
  // The count sees the server's statements: a request that translates makes its lookup.
  auto lookups = LookupsDuring([&] { EXPECT_EQ(Get("/api/v1/settings?lang_id=2").status, 200); });
  EXPECT_EQ(lookups, std::vector<std::string>{"id 2"});
}

TEST_F(LazyWork, TranslatingRequestMakesExactlyTheLookupsOfItsSources) {
  using V = std::vector<std::string>;
  struct Case {
    const char* query;
    const char* cookie;
    const char* accept;
    V lookups;
    const char* message;
  };
  const Case cases[] = {
      {"?lang_id=2", "lang_id=1", "en", {"id 2"}, "Dobrze"},
      {"", "lang_id=2", "en", {"id 2"}, "Dobrze"},
      {"?lang_id=0", "lang_id=2", "", {"id 2"}, "Dobrze"},  // 0 is never looked up
      {"?lang_id=abc", "lang_id=-2", "pl-PL,en;q=0.9", {"iso pl"}, "Dobrze"},
      {"?lang_id=4294967296", "", "", {"default"}, "OK"},
      {"?lang_id=", "lang_id=", "", {"default"}, "OK"},
      {"?lang_id=99", "", "", {"id 99", "default"}, "OK"},
      {"?lang_id=99", "lang_id=98", "fr-CA,pl;q=0.9", {"id 99", "id 98", "iso fr"}, "message_ok"},
      {"?lang_id=99", "lang_id=98", "xx", {"id 99", "id 98", "iso xx", "default"}, "OK"},
      {"", "", "en;q=0.1,pl", {"iso en"}, "OK"},
      {"", "", "*", {"iso *", "default"}, "OK"},  // looked up as it is, found nowhere
      {"", "", "", {"default"}, "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " | " + c.cookie + " | " + c.accept);
    std::vector<std::pair<std::string, std::string>> headers;
    if (*c.cookie) headers.emplace_back("Cookie", c.cookie);
    if (*c.accept) headers.emplace_back("Accept-Language", c.accept);
    std::string body;
    auto lookups =
        LookupsDuring([&] { body = Get("/api/v1/settings" + std::string(c.query), headers).body; });
    EXPECT_EQ(lookups, c.lookups);
    EXPECT_NE(body.find("\"message\":\"" + std::string(c.message) + "\""), std::string::npos)
        << body;
  }
}

TEST_F(LazyWork, FilesChangedOnDiskAreServedNewWithinTenSeconds) {
  ASSERT_EQ(Get("/small.js").body, "let small = 1;");
  ASSERT_EQ(Get("/orders/1").body, "<html>app</html>");
  ASSERT_EQ(Get("/large.bin").body.size(), 200u * 1024);
  const auto replaced = std::chrono::steady_clock::now();
  // Replaced as a deployment does (a new file renamed over the old), rewritten in place, and
  // a large (open, sent with sendfile) file replaced.
  Write("assets/public/small.js.new", "let small = 2;");
  fs::rename(work_ / "assets/public/small.js.new", work_ / "assets/public/small.js");
  Write("assets/public/dist/index.html", "<html>new app</html>");
  Write("assets/public/large.bin.new", std::string(210 * 1024, 'M'));
  fs::rename(work_ / "assets/public/large.bin.new", work_ / "assets/public/large.bin");

  // The server checks a file against the disk at most 10 s after it last did; the two seconds
  // more are for a slow, shared machine.
  bool small = false, page = false, large = false;
  while (!(small && page && large) && std::chrono::steady_clock::now() - replaced < 12s) {
    small = small || Get("/small.js").body == "let small = 2;";
    page = page || Get("/orders/2").body == "<html>new app</html>";
    large = large || Get("/large.bin").body == std::string(210 * 1024, 'M');
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(small && page && large) << small << page << large;
}

}  // namespace
