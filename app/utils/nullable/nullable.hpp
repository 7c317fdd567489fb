#pragma once
// Optional members of the response envelope are carried as std::optional: "absent" or a value.
#include <optional>

namespace brevalo::utils::nullable {

// A present reference to a copy of v, whatever v is (a zero value included).
template <class T>
std::optional<T> GetNil(T v) {
  return std::optional<T>(std::move(v));
}

}  // namespace brevalo::utils::nullable
