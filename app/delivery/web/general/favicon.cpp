#include "app/delivery/web/general/general.hpp"

namespace general {

void Favicon(web::Group& router, const server::Deps& /*deps*/) {
  router.Get("/favicon.ico", [](web::Ctx& ctx) -> errors::Status {
    return ctx.SendFile("assets/public", "img/favicon.ico");
  });
}

}  // namespace general
