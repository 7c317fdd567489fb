#include <memory>

#include "app/delivery/web/general/frontend.hpp"
#include "app/delivery/web/general/general.hpp"

namespace brevalo::delivery::web::general {

void InitBo(::web::Group& router, const delivery::web::Deps& /*deps*/) {
  ::web::StaticOptions options;
  options.max_age_seconds = 2592000;  // 30 days
  router.Get("/*", ::web::Static("assets/public", options));
  // The front end's page, and its scripts and styles under hashed names; the folder is looked
  // at again at most once a second, so a new release is served without a restart.
  auto front_end = std::make_shared<FrontEnd>("assets/public/dist", std::chrono::seconds(1));
  router.Get("/*", [front_end](::web::Ctx& ctx) { return front_end->Files(ctx); });
  // The plain names stay served for pages from before a release; they are asked for again
  // each time, since their content changes under the same name.
  ::web::StaticOptions plain;
  plain.cache_control = "no-cache";
  router.Get("/*", ::web::Static("assets/public/dist", plain));
  // Every other GET gets the front end's page; its router takes over in the browser. The page
  // is read from its own folder, so a deployment may link assets/ in from elsewhere.
  router.Get("/*", [front_end](::web::Ctx& ctx) { return front_end->Page(ctx); });
}

}  // namespace brevalo::delivery::web::general
