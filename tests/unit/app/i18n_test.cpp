/*
 * Checks the translation store and the T3 lookup built on it. The store is a tree of language,
 * scope, component and key, filled from rows; the tests read single texts, filter whole branches,
 * write them as JSON, and replace the tree while others hold or read parts of it. Tests of the
 * store itself use a local one, while the T3 test must fill the shared store and empty it again.
 */
#include "app/utils/i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/model/i18n.hpp"
#include "tests/support/portal.hpp"
#include "tests/unit/app/translation_rows.hpp"

namespace {

using i18ntest::Row;

// The rows carry the edge cases: a key with a dot, a missing text, a text with format marks, and
// language 10, which sorts between 1 and 2 when ids are compared as text.
std::vector<model::Translation> Fixture() {
  return {
      Row(1, "Backend", "be", "message_ok", "OK"),
      Row(1, "Backend", "error", "err_invalid_body", "Bad <body> & more"),
      Row(1, "Backend", "error", "a.b", "nested key"),
      Row(1, "Backend", "be", "empty", std::nullopt),
      Row(1, "Backend", "be", "percent", "100%% sure %s"),
      Row(2, "Backend", "be", "message_ok", "Dobrze"),
      Row(10, "Front", "home", "title", "Ten"),
  };
}

// Each level is checked for being empty and then for being present, from language down to key, and
// the first failure wins: with all four arguments empty, the language is reported.
TEST(TransStore, GetReportsEachMissingLevelInOrder) {
  i18n::TranslationsStore store;
  ASSERT_TRUE(store.LoadTranslations(Fixture()));
  struct Case {
    uint64_t lang;
    const char *scope, *component, *key, *text;
    const errors::Error* err;
  };
  const Case cases[] = {
      {0, "", "", "", "lang_id_empty", &i18n::ErrLangIsoEmpty},
      {3, "Backend", "be", "x", "lang_id_not_in_cache: 3", &i18n::ErrLangIsoNotFoundInCache},
      {1, "", "be", "x", "scope_empty", &i18n::ErrScopeEmpty},
      {1, "Nope", "be", "x", "scope_not_in_cache: Nope", &i18n::ErrScopeNotFoundInCache},
      {1, "Backend", "", "x", "component_empty", &i18n::ErrComponentEmpty},
      {1, "Backend", "zz", "x", "component_not_in_cache: zz", &i18n::ErrComponentNotFoundInCache},
      {1, "Backend", "be", "", "key_empty", &i18n::ErrKeyEmpty},
      {1, "Backend", "be", "zz", "key_invalid_in_cache: zz", &i18n::ErrKeyNotFoundInCache},
      {1, "Backend", "be", "message_ok", "OK", nullptr},
      {1, "Backend", "be", "empty", "", nullptr},
  };
  for (const auto& c : cases) {
    // The text doubles as the label of the case. On failure it names the level and, where one was
    // given, the value that was not found.
    SCOPED_TRACE(c.text);
    auto got = store.Get(c.lang, c.scope, c.component, c.key);
    EXPECT_EQ(got.text, c.text);
    if (c.err) {
      ASSERT_TRUE(got.err.has_value());
      // Callers can compare with the named error, even though the text carries a varying part such
      // as ": 3".
      EXPECT_TRUE(*got.err == *c.err);
    } else {
      EXPECT_FALSE(got.err.has_value());
    }
  }
}

TEST(TransStore, GetTranslationsFilters) {
  i18n::TranslationsStore store;
  ASSERT_TRUE(store.LoadTranslations(Fixture()));
  // WriteJSON writes into a string the caller owns, so each call starts with an empty one.
  auto json = [](const i18n::TranslationResponse& t) {
    std::string s;
    i18n::WriteJSON(s, t);
    return s;
  };
  // Language 0 ignores scope and components; ids are ordered as text, as Go orders map keys.
  auto all = store.GetTranslations(0, "Nope", {"x"});
  ASSERT_FALSE(all.err);
  // The first 12 characters are enough to show that language 1 comes first.
  EXPECT_EQ(json(*all.tree).substr(0, 12), R"({"1":{"Backe)");
  EXPECT_NE(json(*all.tree).find(R"(},"10":{"Front")"), std::string::npos);
  EXPECT_NE(json(*all.tree).find(R"(},"2":{)"), std::string::npos);

  EXPECT_TRUE(store.GetTranslations(3, "", {}).err);
  EXPECT_TRUE(store.GetTranslations(1, "Nope", {}).err);

  // An empty scope selects the whole language, and the component list is then ignored.
  auto one = store.GetTranslations(2, "", {"ignored"});
  ASSERT_FALSE(one.err);
  EXPECT_EQ(json(*one.tree), R"({"2":{"Backend":{"be":{"message_ok":"Dobrze"}}}})");

  auto comp = store.GetTranslations(1, "Backend", {"error"});
  ASSERT_FALSE(comp.err);
  EXPECT_EQ(
      json(*comp.tree),
      R"({"1":{"Backend":{"error":{"a.b":"nested key","err_invalid_body":"Bad \u003cbody\u003e \u0026 more"}}}})");

  // A component that is not there sets the error, but the tree still comes back with those that
  // were found, so a caller may use both.
  auto partial = store.GetTranslations(1, "Backend", {"be", "missing"});
  ASSERT_TRUE(partial.err);
  EXPECT_EQ(partial.err->Text(), "invalid translation arguments");
  ASSERT_TRUE(partial.tree);
  EXPECT_EQ(partial.tree->at(1)->at("Backend")->count("be"), 1u);
}

TEST(TransStore, ChunkedJSONHasTheSameBytesAndSharesTheComponentTexts) {
  i18n::TranslationsStore store;
  ASSERT_TRUE(store.LoadTranslations(Fixture()));
  // Language 0 stands for all languages, so the chunks are compared for the full tree as well as
  // for single ones.
  for (uint64_t lang : {0, 1, 2}) {
    SCOPED_TRACE(lang);
    auto got = store.GetTranslations(lang, "", {});
    ASSERT_FALSE(got.err);
    std::string whole;
    i18n::WriteJSON(whole, *got.tree);
    std::vector<std::shared_ptr<const std::string>> chunks;
    i18n::AppendJSONChunks(chunks, *got.tree);
    std::string joined;
    for (const auto& c : chunks) joined += *c;
    EXPECT_EQ(joined, whole);
  }
  // The parts keep their texts alive across a reload that drops them from the store.
  auto tree = store.GetTranslations(1, "Backend", {"error"});
  std::vector<std::shared_ptr<const std::string>> chunks;
  i18n::AppendJSONChunks(chunks, *tree.tree);
  // Drops the test's own hold on the tree; after the reload only the chunks can keep the texts
  // alive.
  tree.tree.reset();
  ASSERT_TRUE(store.ReloadTranslations({}));
  std::string joined;
  for (const auto& c : chunks) joined += *c;
  EXPECT_NE(joined.find("Bad \\u003cbody\\u003e"), std::string::npos) << joined;
}

TEST(TransStore, ReloadReplacesTreeButKeptBranchesStayIntact) {
  i18n::TranslationsStore store;
  ASSERT_TRUE(store.LoadTranslations(Fixture()));
  auto before = store.GetTranslations(1, "Backend", {"be"});
  ASSERT_TRUE(store.ReloadTranslations({Row(1, "Backend", "be", "fresh", "new")}));
  EXPECT_TRUE(store.Get(1, "Backend", "be", "message_ok").err);
  EXPECT_EQ(store.Get(1, "Backend", "be", "fresh").text, "new");
  // The branch fetched before the reload still has the old text, so a reader never sees its data
  // change underneath it.
  EXPECT_EQ(before.tree->at(1)->at("Backend")->at("be")->texts.at("message_ok"), "OK");
  ASSERT_TRUE(store.ReloadTranslations({}));
  // Asking for everything in an empty store gives an empty tree, not a missing one.
  EXPECT_TRUE(store.GetTranslations(0, "", {}).tree->empty());
}

TEST(TransStore, LookupsRaceWithReloads) {
  i18n::TranslationsStore store;
  ASSERT_TRUE(store.LoadTranslations(Fixture()));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // A failed ASSERT inside the lambda only returns from it, which ends that one reader and lets
    // the others go on.
    readers.emplace_back([&] {
      while (!stop) {
        auto got = store.Get(1, "Backend", "be", "message_ok");
        // Either tree has the key with the same text; a torn read would show anything else.
        ASSERT_EQ(got.text, "OK");
        auto tree = store.GetTranslations(1, "Backend", {"be"});
        ASSERT_FALSE(tree.err);
        std::string s;
        i18n::WriteJSON(s, *tree.tree);
        ASSERT_FALSE(s.empty());
      }
    });
  }
  // Every reload brings the same rows, so readers must get the same answer before, during and
  // after each swap.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store.ReloadTranslations(Fixture()));
  // The flag must be set before the joins, or the readers would loop forever.
  stop = true;
  for (auto& t : readers) t.join();
}

TEST(Translate, KeysSplitAtFirstDotAndFallBackToTheKey) {
  ASSERT_TRUE(i18n::TransStore().LoadTranslations(Fixture()));
  struct Case {
    uint64_t lang;
    const char *key, *want;
  };
  // A key without a dot is looked up in component "be". Otherwise the part before the first dot
  // names the component, so "error.a.b" means key "a.b" in "error". A failed lookup gives back the
  // key as it was passed, but a text that is stored empty stays empty.
  const Case cases[] = {
      {1, "message_ok", "OK"},
      {2, "message_ok", "Dobrze"},
      {1, "error.err_invalid_body", "Bad <body> & more"},
      {1, "error.a.b", "nested key"},
      {1, "missing.err_invalid_body", "missing.err_invalid_body"},
      {1, "", ""},
      {1, ".message_ok", ".message_ok"},
      {1, "empty", ""},
      {0, "message_ok", "message_ok"},
      {99, "message_ok", "message_ok"},
      {1, "percent", "100% sure %!s(MISSING)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The text found is also formatted, here without arguments: "%%" becomes "%", and "%s" turns
    // into "%!s(MISSING)" as in Go.
    EXPECT_EQ(i18n::T3(c.lang, c.key), c.want);
  }
  ASSERT_TRUE(i18n::TransStore().ReloadTranslations({}));
}

}  // namespace
