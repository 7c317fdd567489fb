#pragma once
// Text conversions with Go's strconv/time rules and error texts (why: lib/README.md), so that
// configuration messages read exactly as operators know them, e.g.
//   strconv.ParseInt: parsing "abc": invalid syntax
//   time: missing unit in duration "30"
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"

namespace text {

// A base-10 signed 64-bit integer: optional sign, digits only.
errors::Result<int64_t> ParseInt(std::string_view s);
// The one reader of numeric id parameters (query values, cookies), in the two forms they come
// in; nothing for any other text, the empty one included.
enum class IDForm {
  // Digits only, at most 4294967295.
  kDigits32,
  // A 64-bit signed decimal as ParseInt reads it, taken as its two's-complement unsigned value:
  // "-1" gives 18446744073709551615, an id that names nothing.
  kSignedWraps,
};
std::optional<uint64_t> ParseID(std::string_view s, IDForm form);
// 1 t T TRUE true True / 0 f F FALSE false False.
errors::Result<bool> ParseBool(std::string_view s);
// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m"; units ns us µs μs ms s m h.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Go's strconv.Quote: a double-quoted literal with non-printable runes and invalid UTF-8
// escaped.
std::string Quote(std::string_view s);
// s with every control character (C0 and DEL) written as an escape (\n, \r, \t, \xHH), so that
// text from a request can never start a new line or drive a terminal in a log.
void AppendEscapedControls(std::string& out, std::string_view s);
std::string EscapeControls(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets width (1 for an invalid
// byte, which yields U+FFFD).
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& width);
void AppendRune(std::string& out, char32_t r);
// Go's unicode.IsPrint, closely approximated: graphic characters and the ASCII space; not
// controls, format characters, separators other than ' ', private use or non-characters.
bool IsPrint(char32_t r);
// Go's unicode.IsSpace.
bool IsSpace(char32_t r);

}  // namespace text
