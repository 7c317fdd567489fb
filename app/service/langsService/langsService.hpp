#pragma once
// Joins the language repository to the translation store, and answers the language endpoints.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/langs/langs.hpp"
#include "app/utils/i18n/i18n.hpp"
#include "app/utils/response/response.hpp"
#include "app/view/language.hpp"

namespace langsService {

// Message keys of the service, translated with T_ in component "be".
struct LangServiceMessage {
  static constexpr const char* LangsLoaded = "langs_loaded";
  static constexpr const char* LangsNotLoaded = "langs_not_loaded";
  static constexpr const char* TranslationsLoaded = "translations_loaded";
  static constexpr const char* TranslationsNotLoaded = "translations_not_loaded";
};

class LangService {
 public:
  errors::Status LoadTranslations();
  errors::Status ReloadTranslations();

  response::Response<std::vector<view::Language>> GetActive(web::Ctx& ctx);
  response::Response<i18n::TranslationResponse> GetTranslations(
      web::Ctx& ctx, uint64_t lang_id, std::string_view scope,
      const std::vector<std::string>& components);
  response::Response<std::map<std::string, std::string>> ReloadTranslationsResponse(web::Ctx& ctx);

  errors::Result<view::Language> GetDefaultLanguage() const;
  errors::Result<view::Language> GetLanguageByISOCode(std::string_view iso_code) const;
  errors::Result<view::Language> GetLanguageById(uint64_t id) const;

 private:
  langs::LangsRepo repo;
};

// The process-wide language service.
LangService& LangSrv();

}  // namespace langsService
