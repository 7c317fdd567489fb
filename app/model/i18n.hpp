#pragma once
// Records of the language and translation tables (read only).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sql {
class Row;
}

namespace brevalo::model {

using Time = std::chrono::system_clock::time_point;

// A language's columns, the same in the record and in its JSON view (view::Language).
struct LanguageFields {
  uint64_t ID = 0;
  Time CreatedAt{};
  std::optional<Time> UpdatedAt;
  std::optional<Time> DeletedAt;
  std::string Name;
  std::string ISOCode;
  std::string LangCode;
  std::string DateFormat;
  std::string DateFormatShort;
  bool RTL = false;
  bool IsDefault = false;
  // Unlike the flags above it starts true, so a record built without setting it counts as active.
  bool Active = true;
  std::string Flag;
};

struct Language : LanguageFields {
  static constexpr const char* TableName() { return "orbo_language"; }
  // Reads a row selected with LanguageColumns().
  static Language FromRow(const sql::Row& row);
};

// "`id`, `created_at`, ..., `flag`": the column list of every language SELECT.
const std::string& LanguageColumns();

struct Scope {
  uint64_t ID = 0;
  std::string Name;
  static constexpr const char* TableName() { return "orbo_scopes"; }
};

struct Component {
  uint64_t ID = 0;
  std::string Name;
  static constexpr const char* TableName() { return "orbo_components"; }
};

struct Translation {
  uint64_t LangID = 0;
  uint64_t ScopeID = 0;
  uint64_t ComponentID = 0;
  std::string Key;
  // An absent value stays distinct from an empty text.
  std::optional<std::string> Data;
  // Related records, loaded with the row.
  model::Language Language;
  model::Scope Scope;
  model::Component Component;

  static constexpr const char* TableName() { return "orbo_translations"; }
  // Reads the translation's own columns of a row selected with TranslationColumns(); the
  // related records are left to the query that joined them.
  static Translation FromRow(const sql::Row& row);
};

// The translation's own columns, each after `qualifier` ("t." in a join).
std::string TranslationColumns(std::string_view qualifier);

}  // namespace brevalo::model
