/*
 * Looks up the description of one product for one shop and language, after writing a line with the
 * user and the three ids to standard output. The line goes out before the database handle is
 * tested, so lookups that then fail leave a line too. A null handle and a failed query both come
 * back wrapped in "database error"; a row that is found becomes the result through the model's own
 * FromRow.
 */
#include "app/service/productDescriptionService/productDescriptionService.hpp"

#include <string>

#include "app/db/db.hpp"
#include "lib/log/batched.hpp"
#include "lib/log/log.hpp"
#include "lib/sql/sql.hpp"

namespace brevalo::service::productDescriptionService {

namespace {

// Built at start-up from the record's column table (a function-local static, so ready then).
const std::string kSelect = "SELECT " + model::ProductDescriptionColumns() + " FROM `" +
                            model::ProductDescription::TableName() +
                            "` WHERE id_product = ? AND id_shop = ? AND id_lang = ?"
                            " ORDER BY `id_product` LIMIT 1";

}  // namespace

ProductDescriptionService New(std::shared_ptr<sql::DB> db) {
  return ProductDescriptionService(std::move(db));
}

errors::Result<model::ProductDescription> ProductDescriptionService::GetProductDescription(
    uint64_t userID, uint64_t productID, uint64_t productShopID, uint64_t productLangID) const {
  std::string line;
  if (logging::CurrentFormat() == logging::Format::kJSON) {
    line = logging::JSONLine("INFO", "product description lookup")
               .Uint("user_id", userID)
               .Uint("product_id", productID)
               .Uint("shop_id", productShopID)
               .Uint("lang_id", productLangID)
               .Done();
  } else {
    // For user 7, product 12, shop 1 and language 2 this builds "7 12 1 2" and a newline.
    line = std::to_string(userID);
    for (uint64_t v : {productID, productShopID, productLangID}) {
      line.push_back(' ');
      line.append(std::to_string(v));
    }
    line.push_back('\n');
  }
  // Through the access log's batches: whole among concurrent requests, and in order with
  // this thread's access lines.
  logging::StandardOutput().Write(line);

  if (!db_) return errors::Fail(errors::Wrap("database error", db::ErrNoDatabase()));
  // The values bind by position, so they must stay in the order of the placeholders in kSelect:
  // product, shop, language.
  auto row = db_->First(kSelect, {productID, productShopID, productLangID});
  if (!row) return errors::Fail(errors::Wrap("database error", row.error()));
  return model::ProductDescription::FromRow(*row);
}

}  // namespace brevalo::service::productDescriptionService
