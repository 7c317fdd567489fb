// The translations answer cache: the same bytes as building the answer, new texts after a
// reload, and a bounded number of answers whatever the clients ask for.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/model/i18n.hpp"
#include "app/service/langsService/translationsCache.hpp"
#include "lib/web/web.hpp"
#include "tests/unit/app/translation_rows.hpp"

namespace i18n = brevalo::utils::i18n;
namespace langsService = brevalo::service::langsService;
namespace model = brevalo::model;

namespace {

using i18ntest::Row;

std::vector<model::Translation> Rows(const std::string& title) {
  return {
      Row(1, "Front", "home", "title", title),
      Row(1, "Front", "home", "quote", "say \"hi\" <b>"),
      Row(1, "Front", "cart", "empty", "Nothing here"),
      Row(1, "Back", "be", "message_ok", "OK"),
      Row(2, "Front", "home", "title", "Strona"),
      Row(10, "Front", "home", "title", "Ten"),
  };
}

std::string Bytes(const langsService::TranslationsJSON& parts) {
  std::string out;
  for (const auto& p : parts) out += *p;
  return out;
}

// What the endpoint wrote before answers were kept: the tree, rendered for this request.
std::string Uncached(const i18n::TranslationsStore& store, uint64_t lang, const std::string& scope,
                     const std::vector<std::string>& components) {
  auto got = store.GetTranslations(lang, scope, components);
  EXPECT_FALSE(got.err);
  std::string out;
  i18n::WriteJSON(out, got.tree ? *got.tree : i18n::TranslationResponse{});
  return out;
}

struct Ask {
  uint64_t lang;
  const char* scope;
  std::vector<std::string> components;
};
const Ask kAsks[] = {
    {0, "", {}}, {1, "", {}}, {1, "Front", {}}, {1, "Front", {"home"}}, {10, "", {}},
};

TEST(TranslationsCache, SameBytesAsTheBuiltAnswerBeforeAndAfterAReload) {
  i18n::TranslationsStore store;
  ASSERT_TRUE(store.LoadTranslations(Rows("Welcome")));
  langsService::TranslationsCache cache;
  for (int round = 0; round < 2; ++round) {  // built, then kept
    for (const auto& a : kAsks) {
      SCOPED_TRACE(testing::Message() << "round " << round << " lang " << a.lang << " scope "
                                      << a.scope << " components " << a.components.size());
      auto got = cache.Get(store, a.lang, a.scope, a.components);
      ASSERT_FALSE(got.err);
      EXPECT_EQ(Bytes(*got.json), Uncached(store, a.lang, a.scope, a.components));
    }
  }
  const auto kept = cache.Get(store, 1, "Front", {"home"}).json;
  EXPECT_EQ(cache.Get(store, 1, "Front", {"home"}).json, kept);  // the same parts, not rebuilt
  EXPECT_NE(Bytes(*kept).find("Welcome"), std::string::npos);

  ASSERT_TRUE(store.ReloadTranslations(Rows("Hello again")));
  for (const auto& a : kAsks) {
    SCOPED_TRACE(testing::Message() << "after reload: lang " << a.lang << " scope " << a.scope);
    auto got = cache.Get(store, a.lang, a.scope, a.components);
    ASSERT_FALSE(got.err);
    EXPECT_EQ(Bytes(*got.json), Uncached(store, a.lang, a.scope, a.components));
  }
  const std::string after = Bytes(*cache.Get(store, 1, "Front", {"home"}).json);
  EXPECT_NE(after.find("Hello again"), std::string::npos);
  EXPECT_EQ(after.find("Welcome"), std::string::npos);
}

TEST(TranslationsCache, FailuresAreNotKeptAndTheCountIsCapped) {
  i18n::TranslationsStore store;
  ASSERT_TRUE(store.LoadTranslations(Rows("Welcome")));
  langsService::TranslationsCache cache(/*capacity=*/3);
  // Names that the store lacks fail every time and take no room.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(cache.Get(store, 1, "Front", {"nope" + std::to_string(i)}).err);
    EXPECT_TRUE(cache.Get(store, 1, "Nope" + std::to_string(i), {}).err);
  }
  EXPECT_EQ(cache.Size(), 0u);
  // Components the store ignores (language 0 takes the whole tree) are distinct answers:
  // at most the capacity stays, each still right.
  for (int i = 0; i < 20; ++i) {
    const std::vector<std::string> components{"any" + std::to_string(i)};
    auto got = cache.Get(store, 0, "", components);
    ASSERT_FALSE(got.err);
    EXPECT_EQ(Bytes(*got.json), Uncached(store, 0, "", components));
    EXPECT_LE(cache.Size(), 3u);
  }
  // Keys that only differ where one part ends and the next begins are different answers.
  auto a = cache.Get(store, 1, "Front", {"home"});
  auto b = cache.Get(store, 1, "Fronthome", {});
  EXPECT_FALSE(a.err);
  EXPECT_TRUE(b.err);
}

// Large answers also get an in-memory file holding exactly the parts' bytes, within the
// files' budget; a reload lets the old files go, and its answers get files of the new texts.
TEST(TranslationsCache, LargeAnswersGetAFileWithTheSameBytesWithinTheBudget) {
  std::vector<model::Translation> rows;
  for (int c = 0; c < 4; ++c)
    for (int k = 0; k < 400; ++k)
      rows.push_back(Row(1, "Front", "c" + std::to_string(c), "key" + std::to_string(k),
                         std::string(60, static_cast<char>('a' + c))));
  rows.push_back(Row(1, "Front", "small", "title", "Small"));
  i18n::TranslationsStore store;
  ASSERT_TRUE(store.LoadTranslations(rows));
  auto file_bytes = [](const langsService::TranslationsJSON& json) {
    auto out = json.file->ReadAll();
    EXPECT_TRUE(out);
    return out.value_or("");
  };
  // Room for one whole-tree answer's file, not two.
  langsService::TranslationsCache cache(16, 200 * 1024);
  auto whole = cache.Get(store, 1, "Front", {});
  ASSERT_FALSE(whole.err);
  ASSERT_TRUE(whole.json->file);
  EXPECT_GE(whole.json->file->Size(), langsService::TranslationsCache::kFileFrom);
  EXPECT_EQ(file_bytes(*whole.json), Bytes(*whole.json));
  EXPECT_EQ(cache.FileBytes(), whole.json->file->Size());

  auto small = cache.Get(store, 1, "Front", {"small"});
  ASSERT_FALSE(small.err);
  EXPECT_FALSE(small.json->file);            // below kFileFrom
  auto again = cache.Get(store, 0, "", {});  // as large again: past the budget
  ASSERT_FALSE(again.err);
  EXPECT_FALSE(again.json->file);
  EXPECT_EQ(Bytes(*again.json), Uncached(store, 0, "", {}));
  EXPECT_EQ(cache.FileBytes(), whole.json->file->Size());

  // The answers sent, only the cache holds the old file; the reload lets it go.
  std::weak_ptr<const web::MemoryFile> old_file = whole.json->file;
  whole = {};
  again = {};
  for (auto& r : rows)
    if (r.Component.Name == "c0") r.Data = std::string(60, 'z');
  ASSERT_TRUE(store.ReloadTranslations(rows));
  auto reloaded = cache.Get(store, 1, "Front", {});
  ASSERT_FALSE(reloaded.err);
  ASSERT_TRUE(reloaded.json->file);
  EXPECT_TRUE(old_file.expired());
  EXPECT_NE(reloaded.json->file, old_file.lock());
  EXPECT_EQ(file_bytes(*reloaded.json), Uncached(store, 1, "Front", {}));
  EXPECT_NE(file_bytes(*reloaded.json).find(std::string(60, 'z')), std::string::npos);
  EXPECT_EQ(cache.FileBytes(), reloaded.json->file->Size());
}

// Files still being sent count until they are let go, also after their answer left the
// cache: clients asking for many large answers and reading slowly cannot pin more files or
// bytes than the budget allows. Held here as the sending connections would hold them.
TEST(TranslationsCache, FilesOfAnswersStillBeingSentCountAgainstTheBudget) {
  std::vector<model::Translation> rows;
  for (int k = 0; k < 1200; ++k)
    rows.push_back(Row(1, "Front", "c", "key" + std::to_string(k), std::string(60, 'a')));
  i18n::TranslationsStore store;
  ASSERT_TRUE(store.LoadTranslations(rows));
  langsService::TranslationsCache cache(/*capacity=*/4);
  std::vector<std::shared_ptr<const langsService::TranslationsJSON>> sending;
  std::size_t with_file = 0;
  for (int i = 0; i < 100; ++i) {
    // Components the store ignores for language 0: each a distinct, whole-tree answer.
    auto got = cache.Get(store, 0, "", {"slow" + std::to_string(i)});
    ASSERT_FALSE(got.err);
    EXPECT_EQ(Bytes(*got.json), Uncached(store, 0, "", {"slow" + std::to_string(i)}));
    if (got.json->file) ++with_file;
    sending.push_back(got.json);
    EXPECT_LE(cache.Size(), 4u);
  }
  EXPECT_EQ(with_file, langsService::TranslationsCache::kMaxFiles);
  EXPECT_LE(cache.FileBytes(), langsService::TranslationsCache::kDefaultFileBudget);
  // Once they are sent, only the kept answers' files remain.
  sending.clear();
  std::size_t kept = 0;
  for (int i = 96; i < 100; ++i) {
    auto got = cache.Get(store, 0, "", {"slow" + std::to_string(i)});
    if (got.json->file) kept += got.json->file->Size();
  }
  EXPECT_EQ(cache.FileBytes(), kept);
}

}  // namespace
