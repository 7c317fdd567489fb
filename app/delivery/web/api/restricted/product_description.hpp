#pragma once
// The restricted API's product-description route, behind the authentication guard.
#include "app/config/config.hpp"
#include "app/delivery/web/deps.hpp"
#include "app/service/productDescriptionService/productDescriptionService.hpp"
#include "lib/web/web.hpp"

namespace brevalo::delivery::web::api::restricted {

class ProductDescriptionHandler {
 public:
  ProductDescriptionHandler(service::productDescriptionService::ProductDescriptionService service,
                            const config::Config& cfg)
      : product_description_service_(std::move(service)), config_(&cfg) {}

  // GET /get-product-description?productID=&productShopID=&productLangID=
  // 200 with the record itself (no envelope), or the catalogue's status and message.
  errors::Status GetProductDescription(::web::Ctx& ctx) const;

 private:
  service::productDescriptionService::ProductDescriptionService product_description_service_;
  [[maybe_unused]] const config::Config* config_;  // not consulted by this feature
};

ProductDescriptionHandler NewProductDescriptionHandler(
    service::productDescriptionService::ProductDescriptionService service,
    const config::Config& cfg);

// Registers GET /get-product-description on router (the restricted group's
// "/product-description" sub-group) over start-up's service; returns router.
::web::Group& ProductDescriptionHandlerRoutes(::web::Group& router,
                                              const delivery::web::Deps& deps);

}  // namespace brevalo::delivery::web::api::restricted
