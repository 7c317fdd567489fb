// The column tables of the language and translation records.
#include "app/model/i18n.hpp"

#include "app/model/columns.hpp"

namespace brevalo::model {

namespace {

// Typed on LanguageFields, the base that declares these members. The SELECT list and the row
// reader both use this table, so a field missing here is neither selected nor read.
constexpr Column<LanguageFields> kLanguageColumns[] = {
    ColumnOf<&Language::ID>("id"),
    ColumnOf<&Language::CreatedAt>("created_at"),
    ColumnOf<&Language::UpdatedAt>("updated_at"),
    ColumnOf<&Language::DeletedAt>("deleted_at"),
    ColumnOf<&Language::Name>("name"),
    ColumnOf<&Language::ISOCode>("iso_code"),
    ColumnOf<&Language::LangCode>("lang_code"),
    ColumnOf<&Language::DateFormat>("date_format"),
    ColumnOf<&Language::DateFormatShort>("date_format_short"),
    ColumnOf<&Language::RTL>("rtl"),
    ColumnOf<&Language::IsDefault>("is_default"),
    ColumnOf<&Language::Active>("active"),
    ColumnOf<&Language::Flag>("flag"),
};

// The joined Language, Scope and Component members are not listed, so FromRow returns them at
// their defaults.
constexpr Column<Translation> kTranslationColumns[] = {
    ColumnOf<&Translation::LangID>("lang_id"),
    ColumnOf<&Translation::ScopeID>("scope_id"),
    ColumnOf<&Translation::ComponentID>("component_id"),
    ColumnOf<&Translation::Key>("key"),
    ColumnOf<&Translation::Data>("data"),
};

}  // namespace

const std::string& LanguageColumns() {
  static const std::string list = JoinNames(kLanguageColumns);
  return list;
}

// The model:: prefix is needed, as the plain name would find this member function itself. The
// braces build a Language around the fields read.
Language Language::FromRow(const sql::Row& row) { return {model::FromRow(row, kLanguageColumns)}; }

// Joined anew on each call, since the text depends on the qualifier.
std::string TranslationColumns(std::string_view qualifier) {
  return JoinNames(kTranslationColumns, qualifier);
}

Translation Translation::FromRow(const sql::Row& row) {
  return model::FromRow(row, kTranslationColumns);
}

}  // namespace brevalo::model
