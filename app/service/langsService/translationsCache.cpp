#include "app/service/langsService/translationsCache.hpp"

namespace brevalo::service::langsService {

namespace {

// Language, scope and components, each closed by a byte no query value can hold unescaped
// and the store's names never do.
std::string KeyOf(uint64_t lang_id, std::string_view scope,
                  const std::vector<std::string>& components) {
  std::string key = std::to_string(lang_id);
  key.push_back('\0');
  key.append(scope);
  key.push_back('\0');
  for (const auto& c : components) {
    key.append(std::to_string(c.size()));  // lengths first: no component can fake a boundary
    key.push_back(':');
    key.append(c);
  }
  return key;
}

}  // namespace

TranslationsCache::TranslationsCache(std::size_t capacity, std::size_t file_budget)
    : capacity_(capacity ? capacity : 1), file_budget_(file_budget) {}

TranslationsCache::Answer TranslationsCache::Get(const utils::i18n::TranslationsStore& store,
                                                 uint64_t lang_id, std::string_view scope,
                                                 const std::vector<std::string>& components) {
  // Read before the tree: an answer built from a newer tree is then kept under an older
  // generation and dropped at the next look, never the other way round.
  const uint64_t generation = store.Generation();
  std::string key = KeyOf(lang_id, scope, components);
  if (auto json = Find(generation, key)) return Answer{std::move(json), std::nullopt};
  auto got = store.GetTranslations(lang_id, scope, components);
  if (got.err) return Answer{nullptr, std::move(got.err)};
  auto json = std::make_shared<TranslationsJSON>();
  utils::i18n::AppendJSONChunks(*json, got.tree ? *got.tree : utils::i18n::TranslationResponse{});
  std::size_t bytes = 0;
  for (const auto& part : *json) bytes += part->size();
  if (bytes >= kFileFrom && FileFits(bytes)) {
    std::vector<std::string_view> views;
    views.reserve(json->size());
    for (const auto& part : *json) views.emplace_back(*part);
    json->file = web::MemoryFile::Make(views);  // none: the parts go out as they are
  }
  Keep(generation, std::move(key), json);
  return Answer{std::move(json), std::nullopt};
}

std::size_t TranslationsCache::FileBytes() const {
  std::lock_guard lock(mu_);
  return file_bytes_;
}

bool TranslationsCache::FileFits(std::size_t bytes) const {
  std::lock_guard lock(mu_);
  return file_bytes_ + bytes <= file_budget_;
}

std::size_t TranslationsCache::Size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

std::shared_ptr<const TranslationsJSON> TranslationsCache::Find(uint64_t generation,
                                                                const std::string& key) {
  std::lock_guard lock(mu_);
  if (generation != generation_) {
    // A load replaced the tree: nothing kept is valid any more, and dropping it lets the old
    // tree's texts go.
    if (generation > generation_) ClearLocked(generation);
    return nullptr;
  }
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->json;
}

void TranslationsCache::Keep(uint64_t generation, std::string key,
                             const std::shared_ptr<TranslationsJSON>& json) {
  std::lock_guard lock(mu_);
  if (generation < generation_) return;  // built from a tree already replaced
  if (generation > generation_) ClearLocked(generation);
  if (index_.contains(key)) return;  // another request built the same answer meanwhile
  // Answers built at the same time may have made files that no longer fit together; json
  // is nobody else's yet.
  if (json->file && file_bytes_ + json->file->Size() > file_budget_) json->file.reset();
  if (json->file) file_bytes_ += json->file->Size();
  lru_.push_front(Entry{std::move(key), json});
  index_.emplace(lru_.front().key, lru_.begin());
  while (lru_.size() > capacity_) DropBackLocked();
}

void TranslationsCache::DropBackLocked() {
  if (const auto& file = lru_.back().json->file) file_bytes_ -= file->Size();
  index_.erase(lru_.back().key);
  lru_.pop_back();
}

void TranslationsCache::ClearLocked(uint64_t generation) {
  index_.clear();
  lru_.clear();
  file_bytes_ = 0;
  generation_ = generation;
}

}  // namespace brevalo::service::langsService
