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
  // Without a file the parts go out as they are.
  if (bytes >= kFileFrom) json->file = MakeFile(*json, bytes);
  Keep(generation, std::move(key), json);
  return Answer{std::move(json), std::nullopt};
}

std::size_t TranslationsCache::FileBytes() const {
  std::lock_guard lock(files_->mu);
  return files_->bytes;
}

std::shared_ptr<const web::MemoryFile> TranslationsCache::MakeFile(const TranslationsJSON& parts,
                                                                   std::size_t bytes) {
  {
    std::lock_guard lock(files_->mu);
    if (files_->files >= kMaxFiles || files_->bytes + bytes > file_budget_) return nullptr;
    files_->bytes += bytes;
    ++files_->files;
  }
  auto release = [count = files_, bytes] {
    std::lock_guard lock(count->mu);
    count->bytes -= bytes;
    --count->files;
  };
  std::vector<std::string_view> views;
  views.reserve(parts.size());
  for (const auto& part : parts) views.emplace_back(*part);
  auto made = web::MemoryFile::Make(views);
  if (!made) {
    release();
    return nullptr;
  }
  // The same file, counted until its last holder lets it go.
  const web::MemoryFile* file = made.get();
  return std::shared_ptr<const web::MemoryFile>(
      file, [made = std::move(made), release](const web::MemoryFile*) mutable {
        made.reset();
        release();
      });
}

std::shared_ptr<const web::Encoded> TranslationsCache::Encode(const TranslationsJSON& json,
                                                              std::string_view head,
                                                              std::string_view tail) {
  if (!json.kept.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(json.encoded_mu);
  for (const auto& a : json.encoded)
    if (a.head == head && a.tail == tail) return a.encoded;
  if (json.encoded.size() >= kMaxEnvelopes) return nullptr;
  std::vector<std::string_view> parts;
  parts.reserve(json.size() + 2);
  parts.push_back(head);
  for (const auto& part : json) parts.emplace_back(*part);
  parts.push_back(tail);
  auto made = web::Encoded::Make(parts, web::kJSONType);
  std::shared_ptr<const web::Encoded> kept;
  if (made) {
    const std::size_t bytes = made->Held();
    {
      std::lock_guard count(files_->mu);
      if (files_->bytes + bytes <= file_budget_) {
        files_->bytes += bytes;
        kept = made;
      }
    }
    if (kept) {
      // Counted until the last holder (the items, an answer being sent) lets the forms go.
      const web::Encoded* forms = kept.get();
      kept = std::shared_ptr<const web::Encoded>(
          forms, [made = std::move(made), count = files_, bytes](const web::Encoded*) mutable {
            made.reset();
            std::lock_guard counted(count->mu);
            count->bytes -= bytes;
          });
    }
  }
  // A form that did not fit the budget is not tried again for these items: the answer goes
  // out as it is, and no request pays for compressing it.
  json.encoded.push_back({std::string(head), std::string(tail), kept});
  return kept;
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
                             std::shared_ptr<const TranslationsJSON> json) {
  std::lock_guard lock(mu_);
  if (generation < generation_) return;  // built from a tree already replaced
  if (generation > generation_) ClearLocked(generation);
  if (index_.contains(key)) return;  // another request built the same answer meanwhile
  json->kept.store(true, std::memory_order_release);
  lru_.push_front(Entry{std::move(key), std::move(json)});
  index_.emplace(lru_.front().key, lru_.begin());
  while (lru_.size() > capacity_) {
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

void TranslationsCache::ClearLocked(uint64_t generation) {
  index_.clear();
  lru_.clear();
  generation_ = generation;
}

}  // namespace brevalo::service::langsService
