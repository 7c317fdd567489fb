/*
 * Answers GET /favicon.ico with img/favicon.ico from assets/public, so the requested path differs
 * from the file's.
 */
#include "app/delivery/web/general/general.hpp"

namespace brevalo::delivery::web::general {

void Favicon(::web::Group& router, const delivery::web::Deps& /*deps*/) {
  router.Get("/favicon.ico", [](::web::Ctx& ctx) -> errors::Status {
    return ctx.SendFile("assets/public", "img/favicon.ico");
  });
}

}  // namespace brevalo::delivery::web::general
