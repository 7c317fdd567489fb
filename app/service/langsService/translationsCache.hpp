#pragma once
// The items of translations answers, kept from one request to the next until the translation
// store is loaded or reloaded again.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/utils/i18n/i18n.hpp"

namespace brevalo::service::langsService {

// The items of one answer as JSON parts (utils::i18n::AppendJSONChunks): the structure, and each
// component's texts shared with the store's tree.
using TranslationsJSON = std::vector<std::shared_ptr<const std::string>>;

// Bounded: the components come from the query string, so a client can ask for any number of
// combinations; past the capacity the least recently used answer goes. Thread-safe.
class TranslationsCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;
  explicit TranslationsCache(std::size_t capacity = kDefaultCapacity);

  struct Answer {
    std::shared_ptr<const TranslationsJSON> json;  // null with err
    std::optional<errors::Error> err;
  };
  // The items for (lang_id, scope, components) from store, the same bytes as AppendJSONChunks
  // of store.GetTranslations: kept from an earlier call while the store's generation is the
  // same, else built afresh (and kept when the store had them). A failed lookup is not kept.
  Answer Get(const utils::i18n::TranslationsStore& store, uint64_t lang_id, std::string_view scope,
             const std::vector<std::string>& components);

  std::size_t Size() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const TranslationsJSON> json;
  };
  using List = std::list<Entry>;  // the front is the most recently used

  std::shared_ptr<const TranslationsJSON> Find(uint64_t generation, const std::string& key);
  void Keep(uint64_t generation, std::string key, std::shared_ptr<const TranslationsJSON> json);
  void ClearLocked(uint64_t generation);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  uint64_t generation_ = 0;  // of every entry
  List lru_;
  std::unordered_map<std::string_view, List::iterator> index_;  // views of the entries' keys
};

}  // namespace brevalo::service::langsService
