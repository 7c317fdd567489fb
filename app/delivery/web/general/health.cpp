/*
 * Answers GET /health with the application's name, a fixed "ok" and its version, without
 * consulting the database.
 */
#include "app/delivery/web/general/general.hpp"
#include "lib/json/writer.hpp"

namespace brevalo::delivery::web::general {

void InitHealth(::web::Group& router, const delivery::web::Deps& deps) {
  const config::Config& cfg = deps.config;
  // The capture refers to the Config object, which must outlive the route; deps itself need not.
  router.Get("/health", [&cfg](::web::Ctx& ctx) -> errors::Status {
    std::string body;
    json::Writer(body)
        .BeginObject()
        .Key("app")
        .String(cfg.App.Name)
        .Key("status")
        .String("ok")
        .Key("version")
        .String(cfg.App.Version)
        .EndObject();
    return ctx.JSON(std::move(body));
  });
}

}  // namespace brevalo::delivery::web::general
