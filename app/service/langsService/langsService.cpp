#include "app/service/langsService/langsService.hpp"

#include <malloc.h>

namespace langsService {

using response::Make;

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
  return WithAllTranslations(repo, [](const std::vector<model::Translation>& rows) {
    return i18n::TransStore().LoadTranslations(rows);
  });
}

errors::Status LangService::ReloadTranslations() {
  return WithAllTranslations(repo, [](const std::vector<model::Translation>& rows) {
    return i18n::TransStore().ReloadTranslations(rows);
  });
}

response::Response<std::vector<view::Language>> LangService::GetActive(web::Ctx& ctx) {
  auto list = repo.GetActive();
  if (!list) {
    return Make<std::vector<view::Language>>(ctx, 400, std::nullopt, std::nullopt,
                                             i18n::T_(ctx, response::MessageNok));
  }
  const auto count = static_cast<int64_t>(list->size());
  return Make<std::vector<view::Language>>(ctx, 200, std::move(*list), count,
                                           i18n::T_(ctx, response::MessageOk));
}

response::Response<i18n::TranslationResponse> LangService::GetTranslations(
    web::Ctx& ctx, uint64_t lang_id, std::string_view scope,
    const std::vector<std::string>& components) {
  auto got = i18n::TransStore().GetTranslations(lang_id, scope, components);
  if (got.err) {
    return Make<i18n::TranslationResponse>(ctx, 400, std::nullopt, std::nullopt,
                                           i18n::T_(ctx, LangServiceMessage::TranslationsNotLoaded));
  }
  return Make<i18n::TranslationResponse>(ctx, 200, std::move(got.tree), std::nullopt,
                                         i18n::T_(ctx, LangServiceMessage::TranslationsLoaded));
}

response::Response<std::map<std::string, std::string>> LangService::ReloadTranslationsResponse(
    web::Ctx& ctx) {
  using Items = std::map<std::string, std::string>;
  if (!ReloadTranslations()) {
    return Make<Items>(ctx, 500, std::nullopt, std::nullopt,
                       i18n::T_(ctx, LangServiceMessage::LangsNotLoaded));
  }
  return Make<Items>(ctx, 200, Items{{"status", "success"}}, std::nullopt,
                     i18n::T_(ctx, LangServiceMessage::LangsLoaded));
}

errors::Result<view::Language> LangService::GetDefaultLanguage() const { return repo.GetDefault(); }

errors::Result<view::Language> LangService::GetLanguageByISOCode(std::string_view iso_code) const {
  return repo.GetByISOCode(iso_code);
}

errors::Result<view::Language> LangService::GetLanguageById(uint64_t id) const {
  return repo.GetById(id);
}

LangService& LangSrv() {
  static LangService service;
  return service;
}

}  // namespace langsService
