#pragma once
// Joins the language repository to the translation store, and answers the language endpoints.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/langs/langs.hpp"
#include "app/service/langsService/translationsCache.hpp"
#include "app/utils/i18n/i18n.hpp"
#include "app/utils/response/response.hpp"
#include "app/view/language.hpp"
#include "lib/fiber/fiber.hpp"

namespace brevalo::service::langsService {

// Message keys of the service, translated with T_ in component "be".
struct LangServiceMessage {
  static constexpr const char* kLangsLoaded = "langs_loaded";
  static constexpr const char* kLangsNotLoaded = "langs_not_loaded";
  static constexpr const char* kTranslationsLoaded = "translations_loaded";
  static constexpr const char* kTranslationsNotLoaded = "translations_not_loaded";
};

class LangService {
 public:
  // Reads through repo and keeps the loaded texts in store, which outlives the service.
  LangService(langs::LangsRepo repo, utils::i18n::TranslationsStore& store)
      : repo_(std::move(repo)), store_(&store) {}

  errors::Status LoadTranslations();
  // Concurrent calls share one run: those that arrive while a reload runs get its outcome.
  errors::Status ReloadTranslations();
  // The same, and at most one run starts per second: a call within a second of the last
  // run's start gets that run's outcome (for the public reload route, which anyone may call
  // as often as they like, and each run empties the answers' cache).
  errors::Status ReloadTranslationsAtMostOncePerSecond();
  // Starts a thread that checks the translation tables' fingerprint every interval and
  // reloads when they changed, so that every instance on a shared database follows an edit.
  // Call before the start-up load. Stops when the returned handle goes; nothing for 0.
  std::shared_ptr<void> WatchTranslations(std::chrono::milliseconds interval);

  utils::response::Response<std::vector<view::Language>> GetActive(web::Ctx& ctx);
  utils::response::Response<utils::i18n::TranslationResponse> GetTranslations(
      web::Ctx& ctx, uint64_t lang_id, std::string_view scope,
      const std::vector<std::string>& components);
  // The answer of GetTranslations with its items as JSON parts, built once per load of the
  // store for each (language, scope, components) and shared by the requests that ask for it.
  utils::response::Response<std::shared_ptr<const TranslationsJSON>> GetTranslationsJSON(
      web::Ctx& ctx, uint64_t lang_id, std::string_view scope,
      const std::vector<std::string>& components);
  // The compressed forms of a whole translations answer: head, the items, tail (see
  // TranslationsCache::Encode).
  std::shared_ptr<const web::Encoded> EncodeTranslations(const TranslationsJSON& json,
                                                         std::string_view head,
                                                         std::string_view tail) {
    return answers_->Encode(json, head, tail);
  }
  utils::response::Response<std::map<std::string, std::string>> ReloadTranslationsResponse(
      web::Ctx& ctx);

  // The lookups read the database; while it cannot be reached they answer from the languages
  // read at the last load of the texts, so that answers stay translated.
  errors::Result<view::Language> GetDefaultLanguage() const;
  errors::Result<view::Language> GetLanguageByISOCode(std::string_view iso_code) const;
  errors::Result<view::Language> GetLanguageById(uint64_t id) const;

 private:
  errors::Status Reload(bool at_most_once_per_second);
  // Reads the languages beside a load of the texts; a failed read keeps the earlier ones.
  void RememberLanguages();
  std::shared_ptr<const std::vector<view::Language>> KnownLanguages() const;
  // The first known language that pick accepts, for a lookup that failed with err.
  template <class Pick>
  errors::Result<view::Language> FromKnown(const errors::Error& err, Pick pick) const;

  struct ReloadState {
    struct Waiter {
      fiber::Event done;
      errors::Status result;
    };
    std::mutex mu;
    bool running = false;
    std::vector<Waiter*> waiters;
    // The last run's start and, once it ended, its outcome.
    std::optional<std::chrono::steady_clock::time_point> last_start;
    errors::Status last_result;
  };
  langs::LangsRepo repo_;
  utils::i18n::TranslationsStore* store_;
  std::shared_ptr<ReloadState> reload_ = std::make_shared<ReloadState>();
  std::shared_ptr<TranslationsCache> answers_ = std::make_shared<TranslationsCache>();
  struct Known {
    mutable std::mutex mu;
    std::shared_ptr<const std::vector<view::Language>> languages;
  };
  std::shared_ptr<Known> known_ = std::make_shared<Known>();
};

// The process-wide language service. Start-up makes it once with InitLangSrv over the
// database handle and the translation store it made; a later call returns the same service.
LangService& InitLangSrv(std::shared_ptr<sql::DB> db, utils::i18n::TranslationsStore& store);
// The service start-up made; one without a database over TransStore when there was none.
LangService& LangSrv();

}  // namespace brevalo::service::langsService
