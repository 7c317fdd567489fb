#include "app/delivery/web/general/general.hpp"

namespace general {

void InitBo(web::App& app) {
  web::StaticOptions options;
  options.max_age_seconds = 2592000;  // 30 days
  app.Get("/*", web::Static("assets/public", options));
  app.Get("/*", web::Static("assets/public/dist", options));
  // Every other GET gets the front end's page; its router takes over in the browser.
  app.Get("/*", [](web::Ctx& ctx) -> errors::Status {
    return ctx.SendFile(".", "./assets/public/dist/index.html");
  });
}

}  // namespace general
