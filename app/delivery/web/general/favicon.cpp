#include "app/delivery/web/general/general.hpp"

namespace general {

void Favicon(web::App& app, const config::Config& /*cfg*/) {
  app.Get("/favicon.ico", [](web::Ctx& ctx) -> errors::Status {
    return ctx.SendFile("assets/public", "img/favicon.ico");
  });
}

}  // namespace general
