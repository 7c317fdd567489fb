/*
 * Copies language records into views and writes a list of them as one JSON array, each object
 * built in a fixed key order.
 */
#include "app/view/language.hpp"

#include "app/model/i18n.hpp"
#include "lib/json/writer.hpp"

namespace brevalo::view {

Language Language::From(const model::Language& r) {
  // The cast selects the base part, so whatever the record adds beyond LanguageFields is left
  // behind.
  return Language{static_cast<const model::LanguageFields&>(r)};
}

namespace {
void Write(json::Writer& w, const Language& l) {
  w.BeginObject();
  w.Key("id").Uint(l.ID);
  w.Key("created_at").Time(l.CreatedAt);
  // An unset time drops its key entirely instead of writing null; created_at is always written.
  if (l.UpdatedAt) w.Key("updated_at").Time(*l.UpdatedAt);
  if (l.DeletedAt) w.Key("deleted_at").Time(*l.DeletedAt);
  w.Key("name").String(l.Name);
  w.Key("iso_code").String(l.ISOCode);
  w.Key("lang_code").String(l.LangCode);
  w.Key("date_format").String(l.DateFormat);
  w.Key("date_format_short").String(l.DateFormatShort);
  w.Key("rtl").Bool(l.RTL);
  w.Key("is_default").Bool(l.IsDefault);
  w.Key("active").Bool(l.Active);
  w.Key("flag").String(l.Flag);
  w.EndObject();
}
}  // namespace

void WriteItems(std::string& out, const std::vector<Language>& langs) {
  json::Writer w(out);
  w.BeginArray();
  for (const auto& l : langs) Write(w, l);
  w.EndArray();
}

}  // namespace brevalo::view
