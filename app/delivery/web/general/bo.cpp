#include "app/delivery/web/general/general.hpp"

namespace brevalo::delivery::web::general {

void InitBo(::web::Group& router, const delivery::web::Deps& /*deps*/) {
  ::web::StaticOptions options;
  options.max_age_seconds = 2592000;  // 30 days
  router.Get("/*", ::web::Static("assets/public", options));
  router.Get("/*", ::web::Static("assets/public/dist", options));
  // Every other GET gets the front end's page; its router takes over in the browser. The page
  // is sent from its own folder, so a deployment may link assets/ in from elsewhere.
  router.Get("/*", [](::web::Ctx& ctx) -> errors::Status {
    auto sent = ctx.SendFile("assets/public/dist", "index.html");
    if (!sent && sent.error().HttpStatus() == 404) {
      return errors::Fail(
          errors::Error::Http(404, "sendfile: file ./assets/public/dist/index.html not found"));
    }
    return sent;
  });
}

}  // namespace brevalo::delivery::web::general
