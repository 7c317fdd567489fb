#pragma once
// The JSON view of a language, as it leaves the repository and travels in the request.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brevalo::model {
struct Language;
}

namespace brevalo::view {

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
  bool Active = false;
  std::string Flag;

  static Language From(const model::Language& record);
};

// Items of the envelope: a JSON array (empty list → []).
void WriteItems(std::string& out, const std::vector<Language>& langs);

}  // namespace brevalo::view
