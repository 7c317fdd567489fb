/*
 * Plain structs mirror rows of the tables their TableName functions name, with no other logic. A
 * Translation points to its language, scope and component by id and also holds a whole copy of
 * each record, so a reader needs no second lookup.
 */
#pragma once
// Records of the language and translation tables (read only).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace brevalo::model {

using Time = std::chrono::system_clock::time_point;

struct Language {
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

  static constexpr const char* TableName() { return "orbo_language"; }
};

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
};

}  // namespace brevalo::model
