#pragma once
// One translation row as the store loads it from the database, for the i18n tests.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/model/i18n.hpp"

namespace i18ntest {

inline brevalo::model::Translation Row(uint64_t lang, std::string scope, std::string component,
                                       std::string key, std::optional<std::string> data) {
  brevalo::model::Translation t;
  t.LangID = lang;
  t.Scope.Name = std::move(scope);
  t.Component.Name = std::move(component);
  t.Key = std::move(key);
  t.Data = std::move(data);
  return t;
}

}  // namespace i18ntest
