#pragma once
#include "app/delivery/web/deps.hpp"
#include "app/service/langsService/langsService.hpp"
#include "lib/web/web.hpp"

namespace api {

// The three public language endpoints under /api/v1.
class LangHandler {
 public:
  explicit LangHandler(langsService::LangService& service) : service(&service) {}

  errors::Status GetLanguages(web::Ctx& ctx);
  errors::Status GetTranslations(web::Ctx& ctx);
  errors::Status ReloadTranslations(web::Ctx& ctx);

 private:
  langsService::LangService* service;
};

LangHandler NewLangHandler(langsService::LangService& service);

// GET /langs, /translations and /translations/reload on the /api/v1 group.
void InitLanguage(web::Group& api, const server::Deps& deps);

}  // namespace api
