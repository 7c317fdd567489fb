/*
 * Answers a product-description lookup for the signed-in user. The handler takes the user id left
 * in the request's locals, parses three ids from the query, makes one service call and writes the
 * record as JSON; the first failure ends the request with an error answer.
 */
#include "app/delivery/web/api/restricted/product_description.hpp"

#include <any>
#include <optional>

#include "app/utils/responseErrors/responseErrors.hpp"
#include "lib/text/strconv.hpp"

namespace brevalo::delivery::web::api::restricted {

ProductDescriptionHandler NewProductDescriptionHandler(
    service::productDescriptionService::ProductDescriptionService service,
    const config::Config& cfg) {
  // The handler stores cfg's address, so cfg must outlive it.
  return ProductDescriptionHandler(std::move(service), cfg);
}

::web::Group& ProductDescriptionHandlerRoutes(::web::Group& router,
                                              const delivery::web::Deps& deps) {
  // The route's closure shares ownership, which keeps the handler alive after this function
  // returns.
  auto handler = std::make_shared<const ProductDescriptionHandler>(
      NewProductDescriptionHandler(deps.product_description, deps.config));
  router.Get("/get-product-description",
             [handler](::web::Ctx& ctx) { return handler->GetProductDescription(ctx); });
  return router;
}

errors::Status ProductDescriptionHandler::GetProductDescription(::web::Ctx& ctx) const {
  const std::any* local = ctx.Local("userID");
  // Null both when nothing was stored and when the stored type is not exactly uint64_t.
  const uint64_t* user_id = local ? std::any_cast<uint64_t>(local) : nullptr;
  if (user_id == nullptr)
    return utils::responseErrors::SendError(ctx, utils::responseErrors::ErrInvalidBody);

  // Filled in the order of names, which is also the order of the service's arguments; change them
  // together.
  uint64_t ids[3] = {};
  const char* names[3] = {"productID", "productShopID", "productLangID"};
  for (int i = 0; i < 3; ++i) {
    // Absent or empty fails; "-1" is the id 18446744073709551615, which names no product.
    auto id = text::ParseID(ctx.Query(names[i]).value_or(""), text::IDForm::kSignedWraps);
    if (!id) return utils::responseErrors::SendError(ctx, utils::responseErrors::ErrBadAttribute);
    ids[i] = *id;
  }

  auto product =
      product_description_service_.GetProductDescription(*user_id, ids[0], ids[1], ids[2]);
  if (!product) return utils::responseErrors::SendError(ctx, product.error());
  std::string body;
  model::WriteJSON(body, *product);
  ctx.Status(200);
  return ctx.JSON(std::move(body));
}

}  // namespace brevalo::delivery::web::api::restricted
