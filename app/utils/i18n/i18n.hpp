#pragma once
// The in-memory translation tree and the lookups that translate the server's own texts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/text/format.hpp"

namespace web {
class Ctx;
}
namespace brevalo::model {
struct Translation;
}

namespace brevalo::utils::i18n {

// One component's texts, never changed once built. The JSON of the texts is rendered once at
// load time, because whole components are served over HTTP on every translations request.
struct ComponentTexts {
  std::map<std::string, std::string, std::less<>> texts;
  std::string json;
};
using ComponentMap = std::map<std::string, std::shared_ptr<const ComponentTexts>, std::less<>>;
using ScopeMap = std::map<std::string, std::shared_ptr<const ComponentMap>, std::less<>>;
// language id → scope → component → key → text. Inner levels are shared with the store's
// tree, which is immutable once built, so readers may keep them after a reload.
using TranslationResponse = std::map<uint64_t, std::shared_ptr<const ScopeMap>>;

// Writes the tree as nested JSON objects, members in Go's map order (keys sorted as text,
// language ids included).
void WriteJSON(std::string& out, const TranslationResponse& tree);
// The same bytes as WriteJSON appended to out, but as parts: the structure in new strings and
// each component's rendered texts shared with the tree, not copied.
void AppendJSONChunks(std::vector<std::shared_ptr<const std::string>>& out,
                      const TranslationResponse& tree);

extern const errors::Error ErrLangIsoEmpty;
extern const errors::Error ErrScopeEmpty;
extern const errors::Error ErrComponentEmpty;
extern const errors::Error ErrKeyEmpty;
extern const errors::Error ErrLangIsoNotFoundInCache;
extern const errors::Error ErrScopeNotFoundInCache;
extern const errors::Error ErrComponentNotFoundInCache;
extern const errors::Error ErrKeyNotFoundInCache;

class TranslationsStore {
 public:
  TranslationsStore();

  errors::Status LoadTranslations(const std::vector<model::Translation>& rows);
  errors::Status ReloadTranslations(const std::vector<model::Translation>& rows);

  struct GetResult {
    std::string text;
    std::optional<errors::Error> err;
  };
  GetResult Get(uint64_t lang_id, std::string_view scope, std::string_view component,
                std::string_view key) const;

  struct TreeResult {
    std::optional<TranslationResponse> tree;  // may be partly filled together with err
    std::optional<errors::Error> err;
  };
  TreeResult GetTranslations(uint64_t lang_id, std::string_view scope,
                             const std::vector<std::string>& components) const;

  // How many loads have replaced the tree, and how long the last one took to build it.
  uint64_t Generation() const { return generation_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds LastLoadDuration() const {
    return std::chrono::nanoseconds(load_ns_.load(std::memory_order_relaxed));
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const TranslationResponse> cache_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int64_t> load_ns_{0};
};

// The process-wide store, empty until the first load.
TranslationsStore& TransStore();

// Translates key for the request's language ("langID" local); the key itself when missing.
std::string T_(const web::Ctx& ctx, std::string_view key, const std::vector<text::Arg>& args = {});
// The same for an explicit language id. (Named T___ in the system's design; a name with a
// double underscore is reserved in C++.)
std::string T3(uint64_t lang_id, std::string_view key, const std::vector<text::Arg>& args = {});
// The printf-style formatter that stored texts pass through.
std::string Format(std::string_view text, const std::vector<text::Arg>& args = {});

}  // namespace brevalo::utils::i18n

namespace brevalo::utils::i18n {
// Items of the response envelope.
inline void WriteItems(std::string& out, const TranslationResponse& tree) { WriteJSON(out, tree); }
}  // namespace brevalo::utils::i18n
