#pragma once
// One row of the shop's product-language table, read-only: the shop owns and writes it.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/sql/sql.hpp"

namespace brevalo::model {

struct ProductDescription {
  uint64_t ProductID = 0;
  uint64_t ShopID = 0;
  uint64_t LangID = 0;
  std::string Description;
  std::string DescriptionShort;
  std::string LinkRewrite;
  std::string MetaDescription;
  std::string MetaKeywords;
  std::string MetaTitle;
  std::string Name;
  std::string AvailableNow;
  std::string AvailableLater;
  std::string DeliveryInStock;
  std::string DeliveryOutStock;
  std::string Usage;

  static constexpr const char* TableName() { return "ps_product_lang"; }

  // Reads a row selected with ProductDescriptionColumns(). The record cannot carry NULL, and
  // the shop leaves many texts NULL, so a NULL text reads as "".
  static ProductDescription FromRow(const sql::Row& row);
};

// The column list of every product-description SELECT.
const std::string& ProductDescriptionColumns();

// All fifteen members, in field order, empty texts included.
void WriteJSON(std::string& out, const ProductDescription& p);

}  // namespace brevalo::model
