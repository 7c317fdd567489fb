#include "app/service/langsService/langsService.hpp"

#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/utils/responseErrors/responseErrors.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/text/ascii.hpp"
#include "lib/web/web.hpp"

namespace brevalo::service::langsService {

using utils::response::Make;

namespace {

// Reads every row, then hands them to load. The rows of a large table take several times the
// memory of the finished tree; once they are gone, the freed heap goes back to the system
// instead of staying in the process for good.
template <class Load>
errors::Status WithAllTranslations(const langs::LangsRepo& repo, Load load) {
  errors::Status result = errors::Ok();
  {
    auto rows = repo.GetAllTranslations();
    if (!rows) return errors::Fail(rows.error());
    result = load(*rows);
  }
  malloc_trim(0);
  return result;
}

}  // namespace

errors::Status LangService::LoadTranslations() {
  auto loaded = WithAllTranslations(repo_, [this](const std::vector<model::Translation>& rows) {
    return store_->LoadTranslations(rows);
  });
  if (loaded) RememberLanguages();
  return loaded;
}

void LangService::RememberLanguages() {
  auto all = repo_.GetAll();
  if (!all) return;
  auto languages = std::make_shared<const std::vector<view::Language>>(std::move(*all));
  std::lock_guard lock(known_->mu);
  known_->languages = std::move(languages);
}

std::shared_ptr<const std::vector<view::Language>> LangService::KnownLanguages() const {
  std::lock_guard lock(known_->mu);
  return known_->languages;
}

template <class Pick>
errors::Result<view::Language> LangService::FromKnown(const errors::Error& err, Pick pick) const {
  // Only an unreachable database: a language that is not there stays not found.
  if (!utils::responseErrors::DatabaseUnavailable(err)) return errors::Fail(err);
  auto known = KnownLanguages();
  if (known) {
    for (const auto& l : *known) {
      if (pick(l)) return l;
    }
  }
  return errors::Fail(err);
}

// One reload at a time: a call that arrives while one runs waits for it and takes its outcome,
// so that a burst of calls costs one read of the table. The read and the build run on a
// blocking thread, never on an I/O thread.
errors::Status LangService::ReloadTranslations() { return Reload(false); }

errors::Status LangService::ReloadTranslationsAtMostOncePerSecond() { return Reload(true); }

errors::Status LangService::Reload(bool at_most_once_per_second) {
  std::unique_lock lock(reload_->mu);
  const auto now = std::chrono::steady_clock::now();
  if (at_most_once_per_second && !reload_->running && reload_->last_start &&
      now - *reload_->last_start < std::chrono::seconds(1))
    return reload_->last_result;
  if (reload_->running) {
    ReloadState::Waiter me;
    reload_->waiters.push_back(&me);
    lock.unlock();
    me.done.Wait();
    return me.result;
  }
  reload_->running = true;
  reload_->last_start = now;
  lock.unlock();

  const errors::Status result = fiber::RunFlat(fiber::Kind::kOther, [this] {
    auto loaded = WithAllTranslations(repo_, [this](const std::vector<model::Translation>& rows) {
      return store_->ReloadTranslations(rows);
    });
    if (loaded) RememberLanguages();
    return loaded;
  });

  std::vector<ReloadState::Waiter*> waiters;
  lock.lock();
  reload_->running = false;
  reload_->last_result = result;
  waiters.swap(reload_->waiters);
  lock.unlock();
  for (ReloadState::Waiter* w : waiters) {
    w->result = result;
    w->done.Set();  // the waiter may be gone once this returns
  }
  return result;
}

// Polls the fingerprint of the translation tables and reloads when it moved. Update times
// have whole seconds, so a change in the same second as the last load's start may not be in
// that load: while the newest update time is not older than that start, the check reloads
// again.
class TranslationsWatcher {
 public:
  // Call before the load that the watch starts from.
  TranslationsWatcher(LangService& service, const langs::LangsRepo& repo,
                      std::chrono::milliseconds interval)
      : service_(service), repo_(repo), interval_(interval) {
    // Read before the load it is compared with, so that a change made meanwhile is seen.
    if (auto now = repo_.GetTranslationsFingerprint()) {
      seen_ = *now;
      loaded_from_ = now->Now;
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~TranslationsWatcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (cv_.wait_for(lock, interval_, [this] { return stop_; })) return;
      lock.unlock();
      auto now = repo_.GetTranslationsFingerprint();
      // Without an earlier look (the database was away) the state of the tree is unknown.
      if (now && (!seen_ || now->Tables != seen_->Tables || now->Newest >= loaded_from_)) {
        if (service_.ReloadTranslations()) {
          seen_ = *now;
          loaded_from_ = now->Now;
        }
      }
      lock.lock();
    }
  }

  LangService& service_;
  const langs::LangsRepo& repo_;
  std::chrono::milliseconds interval_;
  std::optional<langs::TranslationsFingerprint> seen_;
  std::string loaded_from_;  // the database's clock just before the last load
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

std::shared_ptr<void> LangService::WatchTranslations(std::chrono::milliseconds interval) {
  if (interval <= std::chrono::milliseconds::zero()) return nullptr;
  return std::make_shared<TranslationsWatcher>(*this, repo_, interval);
}

utils::response::Response<std::vector<view::Language>> LangService::GetActive(web::Ctx& ctx) {
  auto list = repo_.GetActive();
  if (!list && utils::responseErrors::DatabaseUnavailable(list.error())) {
    ctx.SetHeader("Retry-After", utils::responseErrors::kUnavailableRetryAfter);
    ctx.SetHeader(
        utils::responseErrors::kErrorCodeHeader,
        utils::responseErrors::GetErrorKey(utils::responseErrors::ErrDatabaseUnavailable));
    return Make<std::vector<view::Language>>(
        ctx, 503, std::nullopt, std::nullopt,
        utils::responseErrors::GetErrorCode(ctx, utils::responseErrors::ErrDatabaseUnavailable));
  }
  if (!list) {
    ctx.SetHeader(utils::responseErrors::kErrorCodeHeader, utils::response::kMessageNok);
    return Make<std::vector<view::Language>>(ctx, 400, std::nullopt, std::nullopt,
                                             utils::i18n::T_(ctx, utils::response::kMessageNok));
  }
  const auto count = static_cast<int64_t>(list->size());
  return Make<std::vector<view::Language>>(ctx, 200, std::move(*list), count,
                                           utils::i18n::T_(ctx, utils::response::kMessageOk));
}

utils::response::Response<utils::i18n::TranslationResponse> LangService::GetTranslations(
    web::Ctx& ctx, uint64_t lang_id, std::string_view scope,
    const std::vector<std::string>& components) {
  auto got = store_->GetTranslations(lang_id, scope, components);
  if (got.err) {
    ctx.SetHeader(utils::responseErrors::kErrorCodeHeader,
                  LangServiceMessage::kTranslationsNotLoaded);
    return Make<utils::i18n::TranslationResponse>(
        ctx, 400, std::nullopt, std::nullopt,
        utils::i18n::T_(ctx, LangServiceMessage::kTranslationsNotLoaded));
  }
  return Make<utils::i18n::TranslationResponse>(
      ctx, 200, std::move(got.tree), std::nullopt,
      utils::i18n::T_(ctx, LangServiceMessage::kTranslationsLoaded));
}

utils::response::Response<std::shared_ptr<const TranslationsJSON>> LangService::GetTranslationsJSON(
    web::Ctx& ctx, uint64_t lang_id, std::string_view scope,
    const std::vector<std::string>& components) {
  using Items = std::shared_ptr<const TranslationsJSON>;
  auto got = answers_->Get(*store_, lang_id, scope, components);
  if (got.err) {
    ctx.SetHeader(utils::responseErrors::kErrorCodeHeader,
                  LangServiceMessage::kTranslationsNotLoaded);
    return Make<Items>(ctx, 400, std::nullopt, std::nullopt,
                       utils::i18n::T_(ctx, LangServiceMessage::kTranslationsNotLoaded));
  }
  return Make<Items>(ctx, 200, std::move(got.json), std::nullopt,
                     utils::i18n::T_(ctx, LangServiceMessage::kTranslationsLoaded));
}

utils::response::Response<std::map<std::string, std::string>>
LangService::ReloadTranslationsResponse(web::Ctx& ctx) {
  using Items = std::map<std::string, std::string>;
  if (!ReloadTranslationsAtMostOncePerSecond()) {
    ctx.SetHeader(utils::responseErrors::kErrorCodeHeader, LangServiceMessage::kLangsNotLoaded);
    return Make<Items>(ctx, 500, std::nullopt, std::nullopt,
                       utils::i18n::T_(ctx, LangServiceMessage::kLangsNotLoaded));
  }
  return Make<Items>(ctx, 200, Items{{"status", "success"}}, std::nullopt,
                     utils::i18n::T_(ctx, LangServiceMessage::kLangsLoaded));
}

errors::Result<view::Language> LangService::GetDefaultLanguage() const {
  auto got = repo_.GetDefault();
  if (got) return got;
  return FromKnown(got.error(), [](const view::Language& l) { return l.IsDefault; });
}

errors::Result<view::Language> LangService::GetLanguageByISOCode(std::string_view iso_code) const {
  auto got = repo_.GetByISOCode(iso_code);
  if (got) return got;
  // The known list is in id order, so the first match is the lowest id, as the query's.
  return FromKnown(got.error(), [iso_code](const view::Language& l) {
    return iso_code.empty() || text::EqualsIgnoreCase(l.ISOCode, iso_code);
  });
}

errors::Result<view::Language> LangService::GetLanguageById(uint64_t id) const {
  auto got = repo_.GetById(id);
  if (got) return got;
  return FromKnown(got.error(), [id](const view::Language& l) { return id == 0 || l.ID == id; });
}

namespace {
std::unique_ptr<LangService>& Instance() {
  static std::unique_ptr<LangService> service;
  return service;
}
}  // namespace

LangService& InitLangSrv(std::shared_ptr<sql::DB> db, utils::i18n::TranslationsStore& store) {
  auto& service = Instance();
  if (!service) service = std::make_unique<LangService>(langs::LangsRepo(std::move(db)), store);
  return *service;
}

LangService& LangSrv() { return InitLangSrv(nullptr, utils::i18n::TransStore()); }

}  // namespace brevalo::service::langsService
