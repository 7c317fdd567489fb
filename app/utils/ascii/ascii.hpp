#pragma once
// ASCII text helpers for the portal's protocol text (e-mail keys, media types, origins,
// language codes, column names): the one place in app/ that trims, compares without regard to
// case and lower-cases, so that no file re-rolls them. Only the letters A-Z and a-z fold;
// every other byte, UTF-8 included, compares and stays as it is. The names and contracts are
// those of lib/text's ASCII helpers, so that callers can move to them unchanged.
#include <algorithm>
#include <string>
#include <string_view>

namespace brevalo::utils::ascii {

// HTTP's optional whitespace around field values and list items: spaces and tabs.
inline constexpr std::string_view kSpaceTab = " \t";
// The C locale's white space: what std::isspace accepts.
inline constexpr std::string_view kWhitespace = " \t\n\v\f\r";

// s without the leading and trailing bytes that occur in `cutset`, like Go's strings.Trim;
// e.g. Trim(" \tgzip ", kSpaceTab) == "gzip".
inline std::string_view Trim(std::string_view s, std::string_view cutset) {
  const auto first = s.find_first_not_of(cutset);
  if (first == std::string_view::npos) return s.substr(s.size());
  return s.substr(first, s.find_last_not_of(cutset) - first + 1);
}

// c with A-Z mapped to a-z; every other byte unchanged.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// s with A-Z mapped to a-z; every other byte unchanged.
inline std::string AsciiStrToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// a and b are equal once A-Z are read as a-z (equal lengths, no other folding).
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

// s begins with prefix once A-Z are read as a-z.
inline bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace brevalo::utils::ascii
