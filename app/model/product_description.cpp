/*
 * Maps rows of the product-language table to ProductDescription records and writes such records as
 * JSON. One column table serves both ends of a query: its names make the SELECT list, and its
 * member pointers fill the record from the row that comes back. A query therefore has to select
 * with that list before FromRow can read its rows. The JSON writer does not use the table, so a
 * new field has to be added in both places.
 */
#include "app/model/product_description.hpp"

#include "app/model/columns.hpp"
#include "lib/json/writer.hpp"

namespace brevalo::model {

namespace {

// The ids are named differently on the two sides: id_product here is product_id in WriteJSON.
constexpr Column<ProductDescription> kColumns[] = {
    ColumnOf<&ProductDescription::ProductID>("id_product"),
    ColumnOf<&ProductDescription::ShopID>("id_shop"),
    ColumnOf<&ProductDescription::LangID>("id_lang"),
    ColumnOf<&ProductDescription::Description>("description"),
    ColumnOf<&ProductDescription::DescriptionShort>("description_short"),
    ColumnOf<&ProductDescription::LinkRewrite>("link_rewrite"),
    ColumnOf<&ProductDescription::MetaDescription>("meta_description"),
    ColumnOf<&ProductDescription::MetaKeywords>("meta_keywords"),
    ColumnOf<&ProductDescription::MetaTitle>("meta_title"),
    ColumnOf<&ProductDescription::Name>("name"),
    ColumnOf<&ProductDescription::AvailableNow>("available_now"),
    ColumnOf<&ProductDescription::AvailableLater>("available_later"),
    ColumnOf<&ProductDescription::DeliveryInStock>("delivery_in_stock"),
    ColumnOf<&ProductDescription::DeliveryOutStock>("delivery_out_stock"),
    ColumnOf<&ProductDescription::Usage>("usage"),
};

}  // namespace

const std::string& ProductDescriptionColumns() {
  // Joined once, on the first call; later calls return the same string.
  static const std::string list = JoinNames(kColumns);
  return list;
}

ProductDescription ProductDescription::FromRow(const sql::Row& row) {
  return model::FromRow(row, kColumns);
}

void WriteJSON(std::string& out, const ProductDescription& p) {
  json::Writer w(out);
  w.BeginObject();
  w.Key("product_id").Uint(p.ProductID);
  w.Key("shop_id").Uint(p.ShopID);
  w.Key("lang_id").Uint(p.LangID);
  w.Key("description").String(p.Description);
  w.Key("description_short").String(p.DescriptionShort);
  w.Key("link_rewrite").String(p.LinkRewrite);
  w.Key("meta_description").String(p.MetaDescription);
  w.Key("meta_keywords").String(p.MetaKeywords);
  w.Key("meta_title").String(p.MetaTitle);
  w.Key("name").String(p.Name);
  w.Key("available_now").String(p.AvailableNow);
  w.Key("available_later").String(p.AvailableLater);
  w.Key("delivery_in_stock").String(p.DeliveryInStock);
  w.Key("delivery_out_stock").String(p.DeliveryOutStock);
  w.Key("usage").String(p.Usage);
  w.EndObject();
}

}  // namespace brevalo::model
