#pragma once
// ASCII text helpers for protocol text (HTTP header names, media types, cookie pairs, e-mail
// keys): the one home of trimming, case-insensitive comparison and lower-casing in the
// project, and the one test for ASCII letters and digits, so callers never re-roll them. Only the
// ASCII letters A-Z and a-z are folded; every other byte, UTF-8 included, compares and stays as it
// is.
#include <string>
#include <string_view>

namespace text {

// s without the leading and trailing bytes that occur in `cutset`, like Go's strings.Trim;
// e.g. Trim(" \tgzip ", " \t") == "gzip".
std::string_view Trim(std::string_view s, std::string_view cutset);
// s without the leading bytes that occur in `cutset`.
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
// s without the trailing bytes that occur in `cutset`.
std::string_view TrimRight(std::string_view s, std::string_view cutset);

// HTTP's optional whitespace around field values and list items: spaces and tabs.
inline constexpr std::string_view kSpaceTab = " \t";
// The ASCII white-space bytes of C's isspace: space, tab, LF, VT, FF, CR.
inline constexpr std::string_view kWhitespace = " \t\n\v\f\r";

// c is one of A-Z, a-z.
constexpr bool IsAsciiAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// c is one of A-Z, a-z, 0-9: the letters and digits of protocol tokens and names.
constexpr bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || (c >= '0' && c <= '9'); }

// The value of a hexadecimal digit (either case), -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// c with A-Z mapped to a-z; every other byte unchanged.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// c with a-z mapped to A-Z; every other byte unchanged.
constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
// s with A-Z mapped to a-z; every other byte unchanged.
std::string AsciiStrToLower(std::string_view s);
// s with a-z mapped to A-Z; every other byte unchanged.
std::string AsciiStrToUpper(std::string_view s);

// a and b are equal once A-Z are read as a-z (equal lengths, no other folding). Inline: it
// runs for every header an answer sets, looks up and writes, and most calls end at the lengths.
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // From the end: names of the same length mostly share their start ("Access-Control-Allow-"),
  // not their end.
  for (std::size_t i = a.size(); i-- > 0;)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}
// s begins with prefix once A-Z are read as a-z.
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix);

}  // namespace text
