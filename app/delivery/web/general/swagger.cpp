#include <filesystem>

#include "app/api/openapi.hpp"
#include "app/delivery/web/general/general.hpp"
#include "app/delivery/web/general/swagger_html.hpp"

namespace general {

void InitSwagger(web::App& app) {
  app.Get("/openapi.json", [](web::Ctx& ctx) -> errors::Status {
    return ctx.Send(std::string(api::ApenapiJson), "application/json");
  });
  app.Get("/swagger", [](web::Ctx& ctx) -> errors::Status {
    return ctx.Redirect("/swagger/index.html", 302);
  });
  app.Get("/swagger/index.html", [](web::Ctx& ctx) -> errors::Status {
    return ctx.Send(std::string(swaggerHTML), "text/html");
  });
  // The exact path maps to the assets directory itself: its index file, when there is one.
  app.Get("/swagger/assets", [](web::Ctx& ctx) -> errors::Status {
    static const std::filesystem::path root = "app/api/swagger/assets";
    std::error_code ec;
    if (std::filesystem::is_regular_file(root / "index.html", ec)) {
      if (auto sent = ctx.SendFile(root, "index.html")) return sent;
    }
    ctx.ResetResponse();
    return ctx.Next();
  });
}

}  // namespace general
