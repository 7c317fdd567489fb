#pragma once
#include "app/config/config.hpp"
#include "app/service/langsService/langsService.hpp"
#include "lib/web/web.hpp"

namespace api {

// The three public language endpoints under /api/v1.
class LangHandler {
 public:
  explicit LangHandler(langsService::LangService& service) : service(&service) {}
  void InitLanguage(web::Group& api, const config::Config& cfg);

  errors::Status GetLanguages(web::Ctx& ctx);
  errors::Status GetTranslations(web::Ctx& ctx);
  errors::Status ReloadTranslations(web::Ctx& ctx);

 private:
  langsService::LangService* service;
};

LangHandler NewLangHandler();

}  // namespace api
