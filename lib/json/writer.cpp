/*
 * Builds JSON text by appending straight to the caller's string, with no tree in between. Each
 * method that writes a key or a value first calls Separate, which decides from the stack of open
 * containers and the after-key flag whether a comma is due; the closing methods skip it. Strings
 * and keys go through AppendQuoted, which copies clean runs whole and stops only at bytes marked
 * in a lookup table. Calls must come in document order, since nothing here checks that brackets
 * match or that a key precedes an object's value.
 */
#include "lib/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <system_error>
#include <type_traits>

#include "lib/text/zone.hpp"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: copy as is; 1: needs an escape or a UTF-8 check.
constexpr std::array<uint8_t, 256> MakeSpecial() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  // Marked so that AppendQuoted stops at the lead byte of every multi-byte sequence and validates
  // it.
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  return t;
}
constexpr std::array<uint8_t, 256> kSpecial = MakeSpecial();

// Width of a valid UTF-8 sequence at s[i] (and its code point), or 0 when invalid.
std::size_t ValidSequence(std::string_view s, std::size_t i, char32_t& r) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k) { return (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto bits = [&](std::size_t k) { return char32_t(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  // Leads 0xC0 and 0xC1 could only begin overlong forms, so they fall through to 0, as does a
  // stray continuation byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n < 2 || !cont(1)) return 0;
    r = (char32_t(b0 & 0x1F) << 6) | bits(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 3 || !cont(1) || !cont(2)) return 0;
    r = (char32_t(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    // Overlong forms and surrogate halves are not valid UTF-8.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    r = (char32_t(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    // Lead 0xF4 can still reach past the last code point: F4 90 80 80 decodes to 0x110000 and is
    // refused here.
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Fills the buffer from its end, lowest digit first. The do-while gives 0 its one digit, and 24
// bytes hold the 20 digits of the largest uint64_t plus a sign.
void AppendInt(std::string& out, uint64_t v, bool neg) {
  char buf[24];
  std::size_t w = sizeof buf;
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof buf - w);
}

// v must lie in 0..99; anything else yields characters that are not digits.
void AppendTwo(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;  // beginning of the pending run of bytes copied unchanged
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t r = 0;
      const std::size_t width = ValidSequence(s, i, r);
      if (width != 0 && r != 0x2028 && r != 0x2029) {
        // A valid sequence stays in the pending run: start does not move, so its bytes are copied
        // with the next append.
        i += width;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (width == 0) {
        // Each invalid byte on its own becomes the replacement character.
        out += "\\ufffd";
        // Advancing one byte rechecks the rest: a string ending in a cut-off E2 82 gives two
        // replacements.
        i += 1;
      } else {
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
        i += width;
      }
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Floor division keeps times before 1970 right.
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // One nanosecond before 1970 divides to secs 0 and frac -1, which becomes secs -1 and frac
  // 999999999.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  const std::tm tm = text::LocalTime(tt);
  // Nanoseconds in 64 bits span the years 1677 to 2262: always four digits, written directly
  // (every answer with a timestamp comes here).
  static_assert(std::is_same_v<std::chrono::system_clock::period, std::nano>);
  const int year = tm.tm_year + 1900;
  char buf[19] = {0, 0, 0, 0, '-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':', 0, 0};
  AppendTwo(buf, year / 100);
  AppendTwo(buf + 2, year % 100);
  AppendTwo(buf + 5, tm.tm_mon + 1);
  AppendTwo(buf + 8, tm.tm_mday);
  AppendTwo(buf + 11, tm.tm_hour);
  AppendTwo(buf + 14, tm.tm_min);
  AppendTwo(buf + 17, tm.tm_sec);
  std::string out(buf, sizeof buf);
  if (frac != 0) {
    char digits[10];
    int64_t f = frac;
    // All nine places are filled, keeping leading zeros: 5000000 ns gives "005000000", trimmed to
    // ".005". The trim stops because frac is not zero.
    for (int k = 8; k >= 0; --k) {
      digits[k] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    int nd = 9;
    while (digits[nd - 1] == '0') --nd;
    out += '.';
    out.append(digits, static_cast<std::size_t>(nd));
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is taken off first so both fields stay positive: -12600 seconds gives 3 and 30,
    // hence "-03:30".
    const long a = off < 0 ? -off : off;
    char zone[6] = {off < 0 ? '-' : '+', 0, 0, ':', 0, 0};
    AppendTwo(zone + 1, static_cast<int>(a / 3600));
    AppendTwo(zone + 4, static_cast<int>(a / 60 % 60));
    out.append(zone, sizeof zone);
  }
  return out;
}

// A value right after its key takes no comma, because Key already called this for the pair.
// Otherwise a comma is written if the container has an entry, and the container is marked as
// having one.
void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!stack_.empty()) {
    if (stack_.back()) out_ += ',';
    stack_.back() = true;
  }
}

Writer& Writer::BeginObject() {
  Separate();
  out_ += '{';
  // Pushed after Separate, which must mark the parent's entry and not this new one.
  stack_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  if (!stack_.empty()) stack_.pop_back();
  out_ += '}';
  return *this;
}

Writer& Writer::BeginArray() {
  Separate();
  out_ += '[';
  stack_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  if (!stack_.empty()) stack_.pop_back();
  out_ += ']';
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  Separate();
  const bool neg = v < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN right: its magnitude 2^63 does not fit in
  // int64_t.
  AppendInt(out_, neg ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v), neg);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  Separate();
  AppendInt(out_, v, false);
  return *this;
}

Writer& Writer::Double(double v) {
  Separate();
  // JSON has no NaN or infinities; null is the only value that keeps the document valid.
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  // Shortest round-trip digits, laid out like Go: plain decimal for 1e-6 <= |v| < 1e21,
  // exponent form otherwise with "e-7" rather than "e-07".
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const double a = std::fabs(v);
  const std::size_t e = sci.find('e');
  // Zero is kept out of the exponent form; "0e+00" then comes out below as "0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out_.append(sci.substr(0, e + 2));
    std::string_view exp = sci.substr(e + 2);
    if (sci[e + 1] == '-' && exp.size() == 2 && exp[0] == '0') exp.remove_prefix(1);
    out_.append(exp);
    return *this;
  }
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  // from_chars accepts a minus but no plus, so a '+' is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (!mant.empty() && mant[0] == '-') {
    out_ += '-';
    mant.remove_prefix(1);
  }
  char digits[24];
  std::size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  // Places the point among the digits: 1.5e-03 has dp -2 and gives "0.0015"; 1.5e+03 has dp 4 and
  // gives "1500"; 1.2345e+02 has dp 3 and gives "123.45".
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out_ += "0.";
    out_.append(static_cast<std::size_t>(-dp), '0');
    out_.append(digits, nd);
  } else if (static_cast<std::size_t>(dp) >= nd) {
    out_.append(digits, nd);
    out_.append(static_cast<std::size_t>(dp) - nd, '0');
  } else {
    out_.append(digits, static_cast<std::size_t>(dp));
    out_ += '.';
    out_.append(digits + dp, nd - static_cast<std::size_t>(dp));
  }
  return *this;
}

Writer& Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  Separate();
  out_ += "null";
  return *this;
}

Writer& Writer::Time(std::chrono::system_clock::time_point t) {
  Separate();
  out_ += '"';
  // Needs no escaping: the text holds just digits, signs, colons, a point, 'T' and 'Z'.
  out_ += FormatTime(t);
  out_ += '"';
  return *this;
}

// Must be given exactly one complete value, since Separate counts it as one and the text is not
// checked.
Writer& Writer::Raw(std::string_view json) {
  Separate();
  out_ += json;
  return *this;
}

}  // namespace json
