// ASCII text helpers: see ascii.hpp.
#include "lib/text/ascii.hpp"

namespace text {

// The result is a view into the caller's bytes, so it must not outlive them. An s made up wholly
// of cutset bytes ends as an empty view.
std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string AsciiStrToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiStrToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  // An s shorter than prefix gives false and an empty prefix gives true. With "Content-Type" and
  // "content-", the first eight bytes are compared.
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace text
