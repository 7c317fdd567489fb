#pragma once
// The JSON view of a language, as it leaves the repository and travels in the request.
#include <string>
#include <vector>

#include "app/model/i18n.hpp"

namespace brevalo::view {

// The record's fields, as the handlers and the envelope see them.
struct Language : model::LanguageFields {
  static Language From(const model::Language& record);
};

// Items of the envelope: a JSON array (empty list → []).
void WriteItems(std::string& out, const std::vector<Language>& langs);

}  // namespace brevalo::view
