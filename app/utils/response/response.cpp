/*
 * Appends a map of strings to out as one JSON object, members sorted by key.
 */
#include "app/utils/response/response.hpp"

namespace brevalo::utils::response {

void WriteItems(std::string& out, const std::map<std::string, std::string>& items) {
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [k, v] : items) w.Key(k).String(v);
  w.EndObject();
}

}  // namespace brevalo::utils::response
