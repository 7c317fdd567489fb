// Languages, translations and the request language, against the real binary and database.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/support.hpp"

namespace {

using support::Http;
using namespace std::chrono_literals;

class Langs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = support::TestDb::Create();
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    // Distinct texts per language make the chosen language visible in every answer.
    Exec("UPDATE orbo_translations SET data = 'Dobrze' WHERE lang_id = 2 AND `key` = 'message_ok'");
    Exec(
        "INSERT INTO orbo_language (id, created_at, name, iso_code, lang_code, date_format, "
        "date_format_short, rtl, is_default, active, flag) VALUES "
        "(3, NOW(), 'Deutsch', 'de', 'de-DE', 'd.m.Y', 'd.m.Y', 0, 0, 0, 'de'), "
        "(4, NOW(), 'Français', 'fr', 'fr-FR', 'd/m/Y', 'd/m/Y', 0, 0, 1, 'fr')");
    Exec(
        "INSERT INTO orbo_translations (lang_id, scope_id, component_id, `key`, data) VALUES "
        "(3, 1, 1, 'message_ok', 'Gut')");
    support::ServerProcess::Options opts;
    opts.env = db_->ServerEnv();
    auto srv = support::ServerProcess::Start(opts);
    ASSERT_TRUE(srv) << srv.error().Text();
    srv_ = std::move(*srv);
  }
  void Exec(const std::string& q) {
    auto r = db_->Sql().Exec(q);
    ASSERT_TRUE(r) << q << ": " << r.error().Text();
  }
  support::Response Get(const std::string& path,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = Http::Get(srv_->BaseURL() + path, std::move(headers));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : support::Response{};
  }
  // Reloads until the answer has `status` (the calls within a second of a reload's start share
  // its outcome), or for 10 s; the last answer.
  support::Response ReloadUntil(long status) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto r = Get("/api/v1/translations/reload");
      if (r.status == status || std::chrono::steady_clock::now() > until) return r;
      std::this_thread::sleep_for(50ms);
    }
  }
  // Reloads until `path` serves `needle`, or for 10 s; whether it did.
  bool ReloadUntilServed(const std::string& path, const std::string& needle) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      EXPECT_EQ(Get("/api/v1/translations/reload").status, 200);
      if (Get(path).body.find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The translated "message_ok" of the settings answer shows the request's language.
  std::string kMessageOk(const std::string& query,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto body = Get("/api/v1/settings" + query, std::move(headers)).body;
    auto start = body.find("\"message\":\"");
    if (start == std::string::npos) return "";
    start += 11;
    return body.substr(start, body.find('"', start) - start);
  }

  std::unique_ptr<support::TestDb> db_;
  // Declared after db_ so that it is destroyed first: the server goes away before the database it
  // is connected to.
  std::unique_ptr<support::ServerProcess> srv_;
};

TEST_F(Langs, RequestLanguagePrecedence) {
  struct Case {
    const char* query;
    const char* cookie;
    const char* accept;
    const char* want;
  };
  // Sources are tried in the order query, cookie, Accept-Language, default, and a value that is
  // unusable or names no language passes the turn on. With lang_id=99 and cookie 98 both lookups
  // find nothing, so pl decides and the answer is Dobrze. %2B2 decodes to "+2", which is not
  // accepted as 2, so cookie 3 gives Gut.
  const Case cases[] = {
      {"?lang_id=2", "lang_id=3", "", "Dobrze"},
      {"", "lang_id=3", "pl", "Gut"},  // an inactive language is selectable
      {"", "", "pl-PL,pl;q=0.9,en;q=0.8", "Dobrze"},
      {"", "", "PL", "Dobrze"},
      {"?lang_id=0", "lang_id=2", "", "Dobrze"},
      {"?lang_id=-1", "lang_id=2", "", "Dobrze"},
      {"?lang_id=%2B2", "lang_id=3", "", "Gut"},
      {"?lang_id=4294967296", "lang_id=2", "", "Dobrze"},
      {"?lang_id=abc", "lang_id=2", "", "Dobrze"},
      {"?lang_id=99", "", "", "OK"},  // names nothing: the default
      {"?lang_id=99", "lang_id=98", "pl", "Dobrze"},
      {"", "", "fr-CA,pl;q=0.9", "message_ok"},  // French is chosen but has no texts
      {"", "", "xx-YY,pl;q=0.9", "OK"},          // only the first entry counts
      {"", "", "en;q=0.1,pl", "OK"},             // quality values do not reorder
      {"", "", "*", "OK"},
      {"", "", "", "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " | " + c.cookie + " | " + c.accept);
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty string means the header is not sent at all, rather than sent with an empty value.
    if (*c.cookie) headers.emplace_back("Cookie", c.cookie);
    if (*c.accept) headers.emplace_back("Accept-Language", c.accept);
    EXPECT_EQ(kMessageOk(c.query, headers), c.want);
  }
}

TEST_F(Langs, DeletedAndMissingDefaultLanguages) {
  Exec("UPDATE orbo_language SET deleted_at = NOW() WHERE id = 3");
  // German still has its text Gut, so OK shows that a soft-deleted language is passed over in
  // favour of the default.
  EXPECT_EQ(kMessageOk("", {{"Cookie", "lang_id=3"}}), "OK");
  Exec("UPDATE orbo_language SET is_default = 0");
  // With no default left there is no language to translate into, and the key itself comes back.
  // Changes to orbo_language take effect without a reload, unlike changes to the texts.
  EXPECT_EQ(kMessageOk(""), "message_ok");
  EXPECT_EQ(kMessageOk("?lang_id=2"), "Dobrze");
  // Two defaults: the lower id wins.
  Exec("UPDATE orbo_language SET is_default = 1 WHERE id IN (2, 4)");
  // Language 4 has no texts, so choosing it would have given "message_ok"; Dobrze can only come
  // from id 2.
  EXPECT_EQ(kMessageOk(""), "Dobrze");
}

TEST_F(Langs, ActiveLanguagesList) {
  auto r = Get("/api/v1/langs");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("iso_code":"en")"), std::string::npos);
  EXPECT_NE(r.body.find(R"("iso_code":"fr")"), std::string::npos);
  EXPECT_EQ(r.body.find(R"("iso_code":"de")"), std::string::npos);
  // English, Polish and French; the inactive German is left out of the count as well as the list.
  EXPECT_NE(r.body.find(R"("count":3)"), std::string::npos);
  EXPECT_NE(r.body.find(R"({"id":1,"created_at":")"), std::string::npos);
  EXPECT_EQ(r.body.find("deleted_at"), std::string::npos);
  Exec("UPDATE orbo_language SET active = 0");
  r = Get("/api/v1/langs");
  EXPECT_EQ(r.status, 200);
  // The message is still translated although the default language is now inactive too: active
  // limits this list, not the choice of the request's language.
  EXPECT_EQ(r.body, R"({"message":"OK","items":[],"count":0})");
  // Renaming the table makes the server's queries fail while the server and its connection stay
  // up.
  Exec("RENAME TABLE orbo_language TO orbo_language_gone");
  r = Get("/api/v1/langs");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"message":"message_nok"})");  // no language either: the key itself
  Exec("RENAME TABLE orbo_language_gone TO orbo_language");
}

TEST_F(Langs, TranslationFilters) {
  struct Case {
    const char* query;
    int status;
    const char* contains;
    const char* absent;
  };
  // A lang_id that is not a number is ignored and everything is returned, but -1 is a number and
  // filters down to nothing, hence 400. A scope without a language is likewise ignored, while the
  // same unknown scope with lang_id=1 gives 400. The value "be,error" is matched as one component
  // name, not split, so it finds nothing.
  const Case cases[] = {
      {"", 200, R"("items":{"1":{"Backend":{)", nullptr},
      {"?lang_id=abc", 200, R"("2":{"Backend")", nullptr},
      {"?scope=Nope", 200, R"("2":{"Backend")", nullptr},
      {"?lang_id=1&scope=Backend&components=be", 200,
       R"("items":{"1":{"Backend":{"be":{"langs_loaded":"Translations reloaded",)", R"("error":)"},
      {"?lang_id=2&scope=Backend", 200, R"("items":{"2":{"Backend":{"auth":{)", R"("1":)"},
      {"?lang_id=1&scope=Backend&components=be,error", 400,
       R"({"message":"Translations not found"})", "items"},
      {"?lang_id=1&scope=Backend&components=nope", 400, nullptr, "items"},
      {"?lang_id=1&scope=Nope", 400, nullptr, "items"},
      {"?lang_id=4", 400, nullptr, "items"},  // a language without rows
      {"?lang_id=-1", 400, nullptr, "items"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Get(std::string("/api/v1/translations") + c.query);
    EXPECT_EQ(r.status, c.status);
    if (c.contains) {
      // Only the first 300 characters are printed on failure, since an unfiltered answer holds the
      // whole tree.
      EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body.substr(0, 300);
    }
    if (c.absent) {
      EXPECT_EQ(r.body.find(c.absent), std::string::npos) << r.body.substr(0, 300);
    }
    if (c.status == 400) {
      EXPECT_EQ(r.body.find("\"count\""), std::string::npos);
    }
  }
  // One whole answer, byte for byte (large answers are sent in parts).
  EXPECT_EQ(Get("/api/v1/translations?lang_id=1&scope=Backend&components=be").body,
            R"({"message":"Translations loaded","items":{"1":{"Backend":{"be":{)"
            R"("langs_loaded":"Translations reloaded",)"
            R"("langs_not_loaded":"Translations could not be reloaded",)"
            R"("message_nok":"Something went wrong","message_ok":"OK",)"
            R"("translations_loaded":"Translations loaded",)"
            R"("translations_not_loaded":"Translations not found"}}}}})");
  // The same failure in the other language.
  auto en = Get("/api/v1/translations?lang_id=1&scope=Nope");
  // The filters match nothing in either request; lang_id here both filters the rows and chooses
  // the language of the message.
  auto pl = Get("/api/v1/translations?lang_id=2&scope=Nope");
  EXPECT_EQ(en.body, R"({"message":"Translations not found"})");
  EXPECT_EQ(pl.body, R"({"message":"Nie znaleziono tłumaczeń"})");
}

TEST_F(Langs, ReloadPicksUpChangesAndKeepsOldTextsWhenTheDatabaseFails) {
  Exec(
      "INSERT INTO orbo_translations (lang_id, scope_id, component_id, `key`, data) VALUES "
      "(1, 1, 1, 'fresh_key', 'Fresh <text>')");
  Exec("DELETE FROM orbo_translations WHERE lang_id = 1 AND `key` = 'message_nok'");
  auto before = Get("/api/v1/translations?lang_id=1&scope=Backend&components=be");
  EXPECT_EQ(before.body.find("fresh_key"), std::string::npos);

  auto reload = Get("/api/v1/translations/reload");
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.body, R"({"message":"Translations reloaded","items":{"status":"success"}})");
  auto after = Get("/api/v1/translations?lang_id=1&scope=Backend&components=be");
  EXPECT_NE(after.body.find(R"("fresh_key":"Fresh \u003ctext\u003e")"), std::string::npos);
  EXPECT_EQ(after.body.find("message_nok"), std::string::npos);

  Exec("RENAME TABLE orbo_translations TO orbo_translations_gone");
  reload = ReloadUntil(500);
  EXPECT_EQ(reload.status, 500);
  EXPECT_EQ(reload.body.find("items"), std::string::npos);
  EXPECT_EQ(reload.body.find("langs_not_loaded"), std::string::npos);  // translated from memory
  auto kept = Get("/api/v1/translations?lang_id=1&scope=Backend&components=be");
  EXPECT_EQ(kept.status, 200);
  EXPECT_NE(kept.body.find("fresh_key"), std::string::npos);
  Exec("RENAME TABLE orbo_translations_gone TO orbo_translations");
}

TEST_F(Langs, ErrorAnswersAreTranslatedIntoTheRequestLanguage) {
  struct Case {
    const char* lang;
    const char* want;
  };
  // The same malformed login is sent each time, so only the language differs. Without a text, an
  // error shows its component and key joined by a dot, where message_ok above shows the bare key.
  const Case cases[] = {
      {"1", R"({"error":"Invalid request body"})"},
      {"2", R"({"error":"Nieprawidłowa treść żądania"})"},
      {"4", R"({"error":"error.err_invalid_body"})"},  // a language without texts: the key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    auto r = Http::Post(srv_->BaseURL() + "/api/v1/public/auth/login?lang_id=" + c.lang, "x",
                        "text/plain");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, c.want);
  }
}

TEST_F(Langs, ConcurrentLookupsAndReloads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Threads 0 and 3 reload and the other four read, which makes 80 reloads against 160 reads. A
  // reader must find its text each time, even in the middle of a swap.
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const char* path = (t % 3 == 0)
                               ? "/api/v1/translations/reload"
                               : "/api/v1/translations?lang_id=1&scope=Backend&components=error";
        auto r = Http::Get(srv_->BaseURL() + path);
        if (!r || r->status != 200) ++failures;
        if (r && t % 3 != 0 && r->body.find("err_invalid_body") == std::string::npos) ++failures;
      }
    });
  }
  // Joined before the count is read and before the fixture can destroy the server that the threads
  // use.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(srv_->Running());
}

// A tree large enough to be sent from an in-memory file: every text arrives, the same bytes on
// each request, a HEAD request gets the same head without the body, and a reload's texts
// replace the old ones in the file that comes with them.
TEST_F(Langs, LargeTranslationAnswersAreWholeAndFollowReloads) {
  auto insert = [&](const std::string& text) {
    Exec("DELETE FROM orbo_translations WHERE `key` LIKE 'bulk%'");
    std::string q =
        "INSERT INTO orbo_translations (lang_id, scope_id, component_id, `key`, data) VALUES ";
    for (int i = 0; i < 1500; ++i) {
      if (i) q += ",";
      q += "(1, 1, 1, 'bulk" + std::to_string(i) + "', '" + text + std::to_string(i) + "')";
    }
    Exec(q);
    ASSERT_TRUE(ReloadUntilServed("/api/v1/translations?lang_id=1", text + "1499\""));
  };
  const std::string url = "/api/v1/translations?lang_id=1";
  insert(std::string(60, 'a'));
  auto first = Get(url);
  auto second = Get(url);
  ASSERT_EQ(first.status, 200);
  ASSERT_GT(first.body.size(), 100000u);
  EXPECT_EQ(second.body, first.body);
  for (int i : {0, 777, 1499})
    EXPECT_NE(first.body.find("\"bulk" + std::to_string(i) + "\":\"" + std::string(60, 'a') +
                              std::to_string(i) + "\""),
              std::string::npos)
        << i;
  EXPECT_TRUE(first.body.starts_with(R"({"message":")")) << first.body.substr(0, 40);
  EXPECT_TRUE(first.body.ends_with("}")) << first.body.substr(first.body.size() - 40);

  support::Request head_request;
  head_request.method = "HEAD";
  head_request.url = srv_->BaseURL() + url;
  auto head = Http::Do(head_request);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(first.body.size()));

  insert(std::string(60, 'b'));
  auto after = Get(url);
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(after.body.find(std::string(60, 'a')), std::string::npos);
  EXPECT_NE(after.body.find("\"bulk1499\":\"" + std::string(60, 'b') + "1499\""),
            std::string::npos);
  EXPECT_EQ(after.body.size(), first.body.size());
}

}  // namespace
