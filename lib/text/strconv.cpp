/*
 * Converts between text and numbers, booleans, durations and code points, and writes text back out
 * as escaped literals. The parsers take a sign off first, gather the magnitude in an unsigned
 * integer with range checks along the way, and apply the sign at the end. Failures carry the whole
 * original input, quoted, which is why the parsers that shorten their view keep a copy of it.
 * DecodeRune is the base of both quoting routines: they advance by the width it reports and use it
 * to tell broken bytes from real characters.
 */
#include "lib/text/strconv.hpp"

#include <algorithm>
#include <array>

namespace text {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Builds the message around AppendQuoted, so control bytes and broken UTF-8 in the rejected input
// show up as escapes instead of reaching the message raw.
errors::Error NumError(std::string_view func, std::string_view num, std::string_view what) {
  std::string msg = "strconv.";
  msg += func;
  msg += ": parsing ";
  AppendQuoted(msg, num);
  msg += ": ";
  msg += what;
  return errors::Error::New(std::move(msg));
}

// The time package quotes with its own simpler rules: non-ASCII and control bytes as \xNN.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      std::size_t width = 1;
      // Only the width matters here: a whole valid sequence is escaped in one go, so "µ" becomes
      // \xc2\xb5, while a broken byte has width 1 and is escaped alone.
      if (c >= 0x80) DecodeRune(s, i, width);
      for (std::size_t j = 0; j < width; ++j) {
        const auto b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out += kLowerHex[b >> 4];
        out += kLowerHex[b & 0xF];
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
    ++i;
  }
  out += '"';
  return out;
}

errors::Error InvalidDuration(std::string_view orig) {
  return errors::Error::New("time: invalid duration " + TimeQuote(orig));
}

// 2^63 is the magnitude of the smallest int64_t and one more than the largest, so it is acceptable
// with a minus sign and out of range without one.
constexpr uint64_t kOneShl63 = uint64_t{1} << 63;

}  // namespace

errors::Result<int64_t> ParseInt(std::string_view s) {
  const std::string_view orig = s;
  if (s.empty()) return errors::Fail(NumError("ParseInt", orig, "invalid syntax"));
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return errors::Fail(NumError("ParseInt", orig, "invalid syntax"));
  uint64_t n = 0;
  // The smallest n for which n * 10 no longer fits 64 bits: 1844674407370955162 * 10 is
  // 18446744073709551620, just past the maximum of 18446744073709551615.
  constexpr uint64_t cutoff = UINT64_MAX / 10 + 1;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return errors::Fail(NumError("ParseInt", orig, "invalid syntax"));
    // Like Go, overflow is reported as soon as it happens, before later characters are seen.
    if (n >= cutoff) return errors::Fail(NumError("ParseInt", orig, "value out of range"));
    n *= 10;
    const uint64_t n1 = n + static_cast<uint64_t>(ch - '0');
    // Unsigned addition wraps, so a sum below n means overflow: 18446744073709551610 plus 5 still
    // fits, plus 6 wraps to 0.
    if (n1 < n) return errors::Fail(NumError("ParseInt", orig, "value out of range"));
    n = n1;
  }
  if (!neg && n >= kOneShl63) return errors::Fail(NumError("ParseInt", orig, "value out of range"));
  if (neg && n > kOneShl63) return errors::Fail(NumError("ParseInt", orig, "value out of range"));
  // Negating in unsigned arithmetic avoids signed overflow: for "-9223372036854775808" n is 2^63,
  // ~n + 1 is 2^63 again, and the cast gives the smallest int64_t.
  return neg ? static_cast<int64_t>(~n + 1) : static_cast<int64_t>(n);
}

std::optional<uint64_t> ParseID(std::string_view s, IDForm form) {
  if (form == IDForm::kSignedWraps) {
    auto v = ParseInt(s);
    if (!v) return std::nullopt;
    return static_cast<uint64_t>(*v);
  }
  // Ten digits hold any 32-bit value and cannot overflow the 64-bit sum, so one range check after
  // the loop is enough. Leading zeros count towards the length: "00000000001" is refused although
  // its value is 1.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return v;
}

errors::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return errors::Fail(NumError("ParseBool", s, "invalid syntax"));
}

// Reads number and unit pairs until the text is used up and adds them in nanoseconds in d. One
// sign at the front covers the whole sum, so "-1h30m" is minus ninety minutes, and a sign further
// on is not accepted.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero alone may go without a unit, also as "+0" or "-0". "00" does not match and ends in the
  // missing unit error.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return errors::Fail(InvalidDuration(orig));
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (s[0] != '.' && !is_digit(s[0])) return errors::Fail(InvalidDuration(orig));
    // Integer part.
    uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Checked before multiplying so that the product cannot wrap. The largest v let through,
      // 922337203685477580, can still reach 2^63 + 1 with a final 9, which the check after the
      // addition catches.
      if (v > kOneShl63 / 10) return errors::Fail(InvalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kOneShl63) return errors::Fail(InvalidDuration(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond 63 bits of precision are consumed and ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        // Skips the digit without leaving the loop, so that j still counts it and the unit is
        // looked for after the last digit. As scale grows only with digits that were kept, f /
        // scale stays the right fraction.
        if (overflow) continue;
        if (f > (kOneShl63 - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kOneShl63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return errors::Fail(InvalidDuration(orig));
    // Unit: everything up to the next number.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !is_digit(s[k])) ++k;
    if (k == 0)
      return errors::Fail(errors::Error::New("time: missing unit in duration " + TimeQuote(orig)));
    // The unit runs up to the next digit or point, spaces included, so "1h 30m" fails with the
    // unknown unit "h ".
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\u00b5s" || u == "\u03bcs")
      unit = 1000;
    else if (u == "ms")
      unit = 1000000;
    else if (u == "s")
      unit = 1000000000;
    else if (u == "m")
      unit = 60ull * 1000000000;
    else if (u == "h")
      unit = 3600ull * 1000000000;
    else {
      return errors::Fail(errors::Error::New("time: unknown unit " + TimeQuote(u) +
                                             " in duration " + TimeQuote(orig)));
    }
    // Dividing the limit instead of multiplying v keeps the test itself from overflowing: 2562047
    // hours pass, 2562048 do not.
    if (v > kOneShl63 / unit) return errors::Fail(InvalidDuration(orig));
    v *= unit;
    // For "1.5h" f is 5 and scale is 10, so 5 * (3600000000000 / 10) adds 1800000000000 ns, or 30
    // minutes. The cast drops what is below a nanosecond: "0.5ns" adds nothing.
    if (f > 0) {
      // A double keeps fractions of hours nanosecond-accurate, as in Go.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kOneShl63) return errors::Fail(InvalidDuration(orig));
    }
    d += v;
    if (d > kOneShl63) return errors::Fail(InvalidDuration(orig));
  }
  // Must come before the next check: a magnitude of exactly 2^63 is valid here, as the smallest
  // int64_t, but too large for a positive duration.
  if (neg) return std::chrono::nanoseconds{static_cast<int64_t>(~d + 1)};
  if (d > kOneShl63 - 1) return errors::Fail(InvalidDuration(orig));
  return std::chrono::nanoseconds{static_cast<int64_t>(d)};
}

// i must be below s.size(), as the first byte is read unchecked. Every failure leaves width at 1,
// so a caller steps over one byte and tries again at the next.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& width) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  width = 1;
  if (b0 < 0x80) return b0;
  // Gives the six payload bits of a continuation byte, or -1 when the byte is of another kind or
  // the text ends first, so truncated sequences need no separate length check.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // C0 and C1 are left out because they could only start overlong forms of ASCII. Example: C3 A9
  // gives (3 << 6) | 0x29, which is U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return 0xFFFD;
    width = 2;
    return (char32_t(b0 & 0x1F) << 6) | char32_t(c1);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    if (c1 < 0) return 0xFFFD;
    // Overlong forms and surrogates are invalid.
    if ((b0 == 0xE0 && c1 < 0x20) || (b0 == 0xED && c1 >= 0x20)) return 0xFFFD;
    const int c2 = cont(2);
    if (c2 < 0) return 0xFFFD;
    width = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(c1) << 6) | char32_t(c2);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    if (c1 < 0) return 0xFFFD;
    // After F0 a smaller second byte would encode something below U+10000, an overlong form; after
    // F4 a larger one would reach 0x110000, past the last code point.
    if ((b0 == 0xF0 && c1 < 0x10) || (b0 == 0xF4 && c1 >= 0x10)) return 0xFFFD;
    const int c2 = cont(2);
    if (c2 < 0) return 0xFFFD;
    const int c3 = cont(3);
    if (c3 < 0) return 0xFFFD;
    width = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(c1) << 12) | (char32_t(c2) << 6) | char32_t(c3);
  }
  return 0xFFFD;
}

// Surrogates and values past U+10FFFF are written as U+FFFD, so the appended bytes are always
// valid UTF-8. Example: U+20AC becomes E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  struct Range {
    char32_t lo, hi;
  };
  // Code points that Go's unicode tables do not count as printable: C1 controls, the space
  // separators other than ' ', format characters, line/paragraph separators, private use and
  // non-characters. Unassigned code points are not tracked.
  static constexpr std::array<Range, 27> kNotPrint{{
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},         {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680},       {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},       {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},       {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},     {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},    {0x1FFFE, 0x1FFFF},
      {0x2FFFE, 0x2FFFF}, {0xEFFFE, 0xEFFFF}, {0x110000, 0xFFFFFFFF},
  }};
  // A linear scan that does not rely on the order of the table, whose last rows are not sorted.
  // U+FFFD is in no range and so counts as printable.
  for (const auto& range : kNotPrint) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

// Expects a decoded code point, not a byte: 0x85 and 0xA0 also occur as continuation bytes, for
// instance in "Å" (C3 85), and would be mistaken for spaces.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t width = 1;
    const char32_t r = DecodeRune(s, i, width);
    // Both conditions are needed: a U+FFFD really present in the text decodes with width 3 and is
    // copied as it stands, whereas a broken byte has width 1 and is written as \xNN.
    if (width == 1 && r == 0xFFFD) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 0xF];
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default: {
          int digits = 0;
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            digits = 2;
          } else if (r < 0x10000) {
            out += "\\u";
            digits = 4;
          } else {
            out += "\\U";
            digits = 8;
          }
          for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
            out += kLowerHex[(r >> shift) & 0xF];
        }
      }
    }
    i += width;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// Works on bytes, not runes: everything from 0x80 up passes unchanged, broken UTF-8 included.
// Backslashes are not doubled, so the result cannot be turned back into the input unambiguously.
void AppendEscapedControls(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto is_control = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  };
  // Runs of printable bytes go in whole: most texts are a single run.
  for (auto it = s.begin(); it != s.end();) {
    const auto control = std::find_if(it, s.end(), is_control);
    out.append(it, control);
    if (control == s.end()) break;
    const auto b = static_cast<unsigned char>(*control);
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    it = control + 1;
  }
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscapedControls(out, s);
  return out;
}

}  // namespace text
