#pragma once
// The items of translations answers, kept from one request to the next until the translation
// store is loaded or reloaded again.
#include <atomic>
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
#include "lib/web/web.hpp"

namespace brevalo::service::langsService {

// The items of one answer as JSON parts (utils::i18n::AppendJSONChunks): the structure, and each
// component's texts shared with the store's tree. A large answer that the cache keeps also has
// the same bytes in one in-memory file, which answers send without copying (web::MemoryFile).
struct TranslationsJSON : std::vector<std::shared_ptr<const std::string>> {
  std::shared_ptr<const web::MemoryFile> file;

  // The whole answers around these items compressed (TranslationsCache::Encode), by the
  // envelope's text before and after them, which carries the message in the request's
  // language. Made once each and kept with the items.
  struct EncodedAnswer {
    std::string head, tail;
    std::shared_ptr<const web::Encoded> encoded;  // null: the answer does not compress
  };
  mutable std::mutex encoded_mu;  // held while an answer is compressed: each is made once
  mutable std::vector<EncodedAnswer> encoded;
  // The cache took these items in: only such items get compressed forms, never those that a
  // request built for itself alone (a tree replaced meanwhile, a twin stored first).
  mutable std::atomic<bool> kept{false};
};

// Bounded: the components come from the query string, so a client can ask for any number of
// combinations; past the capacity the least recently used answer goes. Thread-safe.
class TranslationsCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;
  // Answers of at least kFileFrom bytes get their in-memory file while the files alive (kept
  // here or still being sent, also after their answer left the cache) hold at most
  // file_budget bytes and number at most kMaxFiles: clients that ask for many answers and
  // read them slowly cannot pin more memory or descriptors than that.
  static constexpr std::size_t kFileFrom = 64 * 1024;
  static constexpr std::size_t kDefaultFileBudget = 64 * 1024 * 1024;
  static constexpr std::size_t kMaxFiles = 32;
  explicit TranslationsCache(std::size_t capacity = kDefaultCapacity,
                             std::size_t file_budget = kDefaultFileBudget);

  struct Answer {
    std::shared_ptr<const TranslationsJSON> json;  // null with err
    std::optional<errors::Error> err;
  };
  // The items for (lang_id, scope, components) from store, the same bytes as AppendJSONChunks
  // of store.GetTranslations: kept from an earlier call while the store's generation is the
  // same, else built afresh (and kept when the store had them). A failed lookup is not kept.
  Answer Get(const utils::i18n::TranslationsStore& store, uint64_t lang_id, std::string_view scope,
             const std::vector<std::string>& components);

  // The compressed forms of the whole answer head + json's items + tail, made at the first
  // call and kept with json, so that they go when the cache lets json go. They count against
  // the file budget with the in-memory files, and json keeps at most kMaxEnvelopes of them (one
  // per language of the message); null beyond, or when the answer does not compress.
  static constexpr std::size_t kMaxEnvelopes = 4;
  std::shared_ptr<const web::Encoded> Encode(const TranslationsJSON& json, std::string_view head,
                                             std::string_view tail);

  std::size_t Size() const;
  // Bytes in the in-memory files alive (kept, or held by answers being sent).
  std::size_t FileBytes() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const TranslationsJSON> json;
  };
  using List = std::list<Entry>;  // the front is the most recently used

  std::shared_ptr<const TranslationsJSON> Find(uint64_t generation, const std::string& key);
  // An in-memory file of parts, counted against the budget until its last holder lets it go;
  // null when it would not fit.
  std::shared_ptr<const web::MemoryFile> MakeFile(const TranslationsJSON& parts, std::size_t bytes);
  void Keep(uint64_t generation, std::string key, std::shared_ptr<const TranslationsJSON> json);
  void ClearLocked(uint64_t generation);

  // The files alive, shared with each file's release (which may come after the cache is gone).
  struct FileCount {
    std::mutex mu;
    std::size_t bytes = 0;
    std::size_t files = 0;
  };

  const std::size_t capacity_;
  const std::size_t file_budget_;
  const std::shared_ptr<FileCount> files_ = std::make_shared<FileCount>();
  mutable std::mutex mu_;
  uint64_t generation_ = 0;  // of every entry
  List lru_;
  std::unordered_map<std::string_view, List::iterator> index_;  // views of the entries' keys
};

}  // namespace brevalo::service::langsService
