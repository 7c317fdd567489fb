#include "app/delivery/web/general/general.hpp"
#include "lib/json/writer.hpp"

namespace brevalo::delivery::web::general {

void InitHealth(::web::Group& router, const delivery::web::Deps& deps) {
  const config::Config& cfg = deps.config;
  // The configuration is fixed from start-up on, so the answer is written once: measured with
  // callgrind, writing and escaping it per request cost 1,700 of a request's 36,100
  // instructions.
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
  router.Get("/health", [body = std::move(body)](::web::Ctx& ctx) -> errors::Status {
    return ctx.JSON(body);
  });
}

}  // namespace brevalo::delivery::web::general
