#pragma once
#include "app/delivery/web/deps.hpp"
#include "app/service/langsService/langsService.hpp"
#include "lib/web/web.hpp"

namespace brevalo::delivery::web::api {

// The three public language endpoints under /api/v1.
class LangHandler {
 public:
  explicit LangHandler(service::langsService::LangService& service) : service_(&service) {}

  errors::Status GetLanguages(::web::Ctx& ctx);
  errors::Status GetTranslations(::web::Ctx& ctx);
  errors::Status ReloadTranslations(::web::Ctx& ctx);

 private:
  service::langsService::LangService* service_;
};

LangHandler NewLangHandler(service::langsService::LangService& service);

// GET /langs, /translations and /translations/reload on the /api/v1 group.
void InitLanguage(::web::Group& api, const delivery::web::Deps& deps);

}  // namespace brevalo::delivery::web::api
