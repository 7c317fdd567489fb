#pragma once
// Reads product descriptions from the shop's table for signed-in users.
#include <cstdint>
#include <memory>

#include "app/model/product_description.hpp"
#include "lib/errors/errors.hpp"

namespace sql {
class DB;
}

namespace brevalo::service::productDescriptionService {

class ProductDescriptionService {
 public:
  // db may be nullptr (no database at start); every lookup then fails.
  explicit ProductDescriptionService(std::shared_ptr<sql::DB> db) : db_(std::move(db)) {}

  // The description of one product in one shop and language. Writes "<user> <product> <shop>
  // <lang>" to standard output first. The user id does not restrict the lookup. Any failure,
  // a missing row included, is "database error: <cause>".
  errors::Result<model::ProductDescription> GetProductDescription(uint64_t userID,
                                                                  uint64_t productID,
                                                                  uint64_t productShopID,
                                                                  uint64_t productLangID) const;

 private:
  std::shared_ptr<sql::DB> db_;
};

ProductDescriptionService New(std::shared_ptr<sql::DB> db);

}  // namespace brevalo::service::productDescriptionService
