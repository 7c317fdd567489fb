/*
 * Turns one product-language row into a ProductDescription and writes that record as JSON. A
 * select built on the column list yields the row, FromRow picks its values by column name, and
 * WriteJSON emits them. The same fifteen fields are spelled out by hand in each step, so a new
 * field has to be added to all of them and to the struct.
 */
#include "app/model/product_description.hpp"

#include "lib/json/writer.hpp"

namespace brevalo::model {

const std::string_view kProductDescriptionColumns =
    "`id_product`, `id_shop`, `id_lang`, `description`, `description_short`, `link_rewrite`, "
    "`meta_description`, `meta_keywords`, `meta_title`, `name`, `available_now`, "
    "`available_later`, `delivery_in_stock`, `delivery_out_stock`, `usage`";

// Values are fetched by name, so the order of the select list does not matter here.
ProductDescription ProductDescription::FromRow(const sql::Row& row) {
  ProductDescription p;
  p.ProductID = row.Uint("id_product");
  p.ShopID = row.Uint("id_shop");
  p.LangID = row.Uint("id_lang");
  p.Description = row.Text("description");
  p.DescriptionShort = row.Text("description_short");
  p.LinkRewrite = row.Text("link_rewrite");
  p.MetaDescription = row.Text("meta_description");
  p.MetaKeywords = row.Text("meta_keywords");
  p.MetaTitle = row.Text("meta_title");
  p.Name = row.Text("name");
  p.AvailableNow = row.Text("available_now");
  p.AvailableLater = row.Text("available_later");
  p.DeliveryInStock = row.Text("delivery_in_stock");
  p.DeliveryOutStock = row.Text("delivery_out_stock");
  p.Usage = row.Text("usage");
  return p;
}

void WriteJSON(std::string& out, const ProductDescription& p) {
  json::Writer w(out);
  w.BeginObject();
  // The id keys swap their words against the columns (id_product becomes product_id); the text
  // keys equal the column names.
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
