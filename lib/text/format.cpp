/*
 * Expands printf-style templates with Go's verbs, flags and error markers, and prints durations in
 * Go's notation. Format scans the template, gathers flags, width and precision into a Spec, and
 * passes each argument to PrintArg, which picks a formatter by the argument's type and the verb.
 * The formatters append to one shared output string and leave the width to Pad, except that
 * integers place their own zeros. A verb that does not suit its argument does not fail the call;
 * it leaves a marker such as %!d(string=x) in the text.
 */
#include "lib/text/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "lib/text/strconv.hpp"

namespace text {
namespace {

// has_width and has_prec tell an absent number from an explicit 0: %d prints 0 for zero, while
// %.0d prints nothing.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool has_width = false, has_prec = false;
  int width = 0, prec = 0;
};

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w = 1;
    DecodeRune(s, i, w);
    i += w;
    ++n;
  }
  return n;
}

// Pads to the width with spaces (or zeros for numbers when asked), left or right.
void Pad(std::string& out, std::string_view s, const Spec& sp, bool zero_ok = false) {
  // Width counts runes, not bytes, so a two-byte letter at width 3 still gets two spaces.
  const std::size_t n = RuneCount(s);
  if (!sp.has_width || n >= static_cast<std::size_t>(sp.width)) {
    out += s;
    return;
  }
  const std::size_t fill = static_cast<std::size_t>(sp.width) - n;
  if (sp.minus) {
    out += s;
    out.append(fill, ' ');
  } else if (sp.zero && zero_ok) {
    // Zeros go after the sign.
    if (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) {
      // For example, -1.5 at width 6 becomes -001.5.
      out += s[0];
      out.append(fill, '0');
      out += s.substr(1);
    } else {
      out.append(fill, '0');
      out += s;
    }
  } else {
    out.append(fill, ' ');
    out += s;
  }
}

std::string_view TypeName(const Arg& a) {
  // The case numbers are positions in the Arg variant, so a change in the order of its
  // alternatives must be matched here.
  switch (a.index()) {
    case 0:
      return "string";
    case 1:
      return "int";
    case 2:
      return "uint";
    case 3:
      return "float64";
    default:
      return "bool";
  }
}

// Takes the magnitude and the sign apart, so that the lowest int64_t, whose magnitude does not fit
// that type, prints correctly.
void FormatInteger(std::string& out, uint64_t mag, bool neg, char verb, const Spec& sp) {
  int base = 10;
  const char* digits = "0123456789abcdef";
  switch (verb) {
    case 'b':
      base = 2;
      break;
    case 'o':
    case 'O':
      base = 8;
      break;
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16;
      digits = "0123456789ABCDEF";
      break;
    default:
      break;
  }
  std::string num;
  while (mag > 0) {
    // Digits come out lowest first, so each goes in front: 10 in base 2 yields 0, 1, 0, 1 and
    // reads 1010. A zero leaves num empty for the precision step below.
    num.insert(num.begin(), digits[mag % static_cast<uint64_t>(base)]);
    mag /= static_cast<uint64_t>(base);
  }
  // Precision is a minimum digit count; precision 0 prints nothing for zero.
  if (sp.has_prec) {
    if (num.size() < static_cast<std::size_t>(sp.prec)) num.insert(0, sp.prec - num.size(), '0');
  } else if (num.empty()) {
    num = "0";
  }
  std::string prefix;
  if (neg)
    prefix = "-";
  else if (sp.plus)
    prefix = "+";
  else if (sp.space)
    prefix = " ";
  if (sp.sharp) {
    if (base == 16)
      prefix += verb == 'X' ? "0X" : "0x";
    else if (base == 2)
      prefix += "0b";
    else if (base == 8 && (num.empty() || num[0] != '0'))
      prefix += "0";
  }
  // This follows the sign, so -8 prints as -0o10.
  if (verb == 'O') prefix += "0o";
  std::string s = prefix + num;
  // A precision disables zero padding, as in Go.
  Spec pad = sp;
  if (sp.has_prec) pad.zero = false;
  if (pad.zero && !pad.minus && pad.has_width && s.size() < static_cast<std::size_t>(pad.width)) {
    // The zeros go between prefix and digits: -42 with %05d is three bytes long, gets two zeros
    // and prints -0042. The Pad call further down therefore only ever adds spaces.
    num.insert(0, pad.width - s.size(), '0');
    out += prefix;
    out += num;
    return;
  }
  Pad(out, s, pad);
}

// Shortest (prec < 0) or rounded decimal digits of |v|: digit string without trailing zeros
// and the decimal point position.
// A double has at most 767 significant decimal digits: past that every digit is 0, and callers
// pad with zeros themselves.
constexpr int kMaxSignificant = 800;
// Digits after the point of a fixed-form double: the smallest has 1074.
constexpr int kMaxFixed = 1100;

void Digits(double v, int prec, std::string& digs, int& dp) {
  char buf[kMaxSignificant + 16];
  prec = std::min(prec, kMaxSignificant);
  auto res =
      prec < 0
          ? std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific)
          : std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific, prec);
  digs.clear();
  dp = 0;
  if (res.ec != std::errc()) return;  // cannot happen with the buffer sized as above
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = s.find('e');
  if (e == std::string_view::npos || e + 1 >= s.size()) return;
  for (char c : s.substr(0, e)) {
    if (c != '.') digs += c;
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  while (digs.size() > 1 && digs.back() == '0') digs.pop_back();
  if (digs == "0") digs.clear();
  dp = digs.empty() ? 0 : exp + 1;
}

// Digits past prec are cut off, not rounded, so digs must already be rounded to prec + 1 digits;
// missing ones become 0. For "123", dp 4 and prec 2 the result is 1.23e+03.
std::string FmtE(bool neg, const std::string& digs, int dp, int prec, char e) {
  std::string s;
  if (neg) s += '-';
  s += digs.empty() ? '0' : digs[0];
  if (prec > 0) {
    s += '.';
    for (int i = 1; i <= prec; ++i) s += i < static_cast<int>(digs.size()) ? digs[i] : '0';
  }
  s += e;
  int exp = digs.empty() ? 0 : dp - 1;
  s += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  // The exponent has at least two digits, as in e+06.
  if (exp < 10) s += '0';
  s += std::to_string(exp);
  return s;
}

std::string FmtF(bool neg, const std::string& digs, int dp, int prec) {
  std::string s;
  if (neg) s += '-';
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) s += i < static_cast<int>(digs.size()) ? digs[i] : '0';
  } else {
    s += '0';
  }
  if (prec > 0) {
    s += '.';
    for (int i = 0; i < prec; ++i) {
      // A negative j is a zero between the point and the first digit: "5" with dp -1 and prec 3
      // reads index -1, 0 and 1, giving 0.050.
      const int j = dp + i;
      s += j >= 0 && j < static_cast<int>(digs.size()) ? digs[j] : '0';
    }
  }
  return s;
}

void FormatFloat(std::string& out, double v, char verb, const Spec& sp) {
  std::string s;
  if (std::isnan(v)) {
    s = sp.plus ? "+NaN" : sp.space ? " NaN" : "NaN";
  } else if (std::isinf(v)) {
    s = v < 0 ? "-Inf" : sp.plus ? "+Inf" : sp.space ? " Inf" : "+Inf";
  }
  if (!s.empty()) {
    Spec pad = sp;
    // NaN and infinities are padded with spaces even when the 0 flag is set.
    pad.zero = false;
    Pad(out, s, pad);
    return;
  }
  // signbit also catches negative zero, which a comparison with 0 would miss; it prints as -0
  // under %v.
  const bool neg = std::signbit(v);
  std::string digs;
  int dp = 0;
  if (verb == 'e' || verb == 'E') {
    const int prec = sp.has_prec ? sp.prec : 6;
    Digits(v, prec, digs, dp);
    s = FmtE(neg, digs, dp, prec, verb);
  } else if (verb == 'f' || verb == 'F') {
    const int prec = sp.has_prec ? sp.prec : 6;
    // DBL_MAX has 309 integer digits.
    char buf[320 + kMaxFixed];
    const int exact = std::min(prec, kMaxFixed);
    // v keeps its sign here, so to_chars writes the minus itself. Rounding is done on the exact
    // value, and the zeros appended below are exact too, because no double has digits that far
    // out.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, exact);
    if (res.ec == std::errc()) s.assign(buf, res.ptr);
    if (prec > exact) s.append(static_cast<std::size_t>(prec - exact), '0');
  } else {
    // %g / %v: shortest digits unless a precision is given; %e form for large or tiny exponents.
    const bool shortest = !sp.has_prec;
    // Precision counts all significant digits for this form, hence the prec - 1 passed to Digits;
    // a precision of 0 is taken as 1.
    int prec = shortest ? -1 : (sp.prec == 0 ? 1 : sp.prec);
    Digits(v, shortest ? -1 : prec - 1, digs, dp);
    const int nd = static_cast<int>(digs.size());
    if (shortest) prec = nd;
    int eprec = prec;
    // The nd >= dp test matters for round numbers: %.3g of 100 has one digit but dp 3, so eprec
    // stays 3 and the output is 100, not 1e+02.
    if (eprec > nd && nd >= dp) eprec = nd;
    // With shortest digits the switch comes at exponent 6: 100000 prints in full, 1000000 as
    // 1e+06.
    if (shortest) eprec = 6;
    const int exp = nd == 0 ? 0 : dp - 1;
    if (exp < -4 || exp >= eprec) {
      if (prec > nd) prec = nd;
      s = FmtE(neg, digs, dp, std::max(prec - 1, 0), verb == 'G' ? 'E' : 'e');
    } else {
      // Cutting prec to nd drops trailing zeros: %.5g of 1.5 has nd 2 and dp 1, so one decimal is
      // printed.
      if (prec > dp) prec = nd;
      s = FmtF(neg, digs, dp, std::max(prec - dp, 0));
    }
  }
  if (!neg) {
    if (sp.plus)
      s.insert(0, "+");
    else if (sp.space)
      s.insert(0, " ");
  }
  Pad(out, s, sp, true);
}

void FormatString(std::string& out, std::string_view s, char verb, const Spec& sp) {
  if (sp.has_prec) {
    // Precision truncates to that many runes.
    std::size_t i = 0;
    for (int n = 0; n < sp.prec && i < s.size(); ++n) {
      std::size_t w = 1;
      // Moving by whole runes keeps the cut from splitting a multi-byte character.
      DecodeRune(s, i, w);
      i += w;
    }
    s = s.substr(0, i);
  }
  if (verb == 'q') {
    Pad(out, Quote(s), sp);
  } else if (verb == 'x' || verb == 'X') {
    const char* hex = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string h;
    // The bytes must be unsigned: a negative char would give a negative index into hex.
    for (unsigned char c : s) {
      h += hex[c >> 4];
      h += hex[c & 0xF];
    }
    Pad(out, h, sp);
  } else {
    Pad(out, s, sp);
  }
}

// Declared early because BadVerb and PrintArg call each other.
void PrintArg(std::string& out, const Arg& arg, char32_t verb, const Spec& sp);

void BadVerb(std::string& out, const Arg& arg, char32_t verb) {
  out += "%!";
  AppendRune(out, verb);
  out += '(';
  out += TypeName(arg);
  out += '=';
  // The recursion ends here, since PrintArg accepts v for every argument type. The empty Spec
  // keeps the failed verb's flags and width off the value.
  PrintArg(out, arg, 'v', Spec{});
  out += ')';
}

void PrintArg(std::string& out, const Arg& arg, char32_t verb, const Spec& sp) {
  // A verb outside ASCII becomes a zero byte, which matches no case and so reaches BadVerb,
  // instead of being narrowed to some valid letter.
  const char v = verb < 0x80 ? static_cast<char>(verb) : '\0';
  if (const auto* s = std::get_if<std::string>(&arg)) {
    if (v == 'v' || v == 's' || v == 'q' || v == 'x' || v == 'X')
      return FormatString(out, *s, v, sp);
  } else if (const auto* b = std::get_if<bool>(&arg)) {
    if (v == 'v' || v == 't') return Pad(out, *b ? "true" : "false", sp);
  } else if (const auto* d = std::get_if<double>(&arg)) {
    switch (v) {
      case 'v':
      case 'g':
      case 'G':
      case 'e':
      case 'E':
      case 'f':
      case 'F':
        return FormatFloat(out, *d, v, sp);
      default:
        break;
    }
  } else {
    const bool is_signed = std::holds_alternative<int64_t>(arg);
    const int64_t si = is_signed ? std::get<int64_t>(arg) : 0;
    const bool neg = is_signed && si < 0;
    // Negating in unsigned arithmetic is defined even for the lowest int64_t, where -si would
    // overflow.
    const uint64_t mag = is_signed
                             ? (neg ? ~static_cast<uint64_t>(si) + 1 : static_cast<uint64_t>(si))
                             : std::get<uint64_t>(arg);
    switch (v) {
      case 'v':
      case 'd':
      case 'b':
      case 'o':
      case 'O':
      case 'x':
      case 'X':
        return FormatInteger(out, mag, neg, v == 'v' ? 'd' : v, sp);
      case 'c':
      case 'q': {
        // The integer is a code point; out-of-range values become U+FFFD.
        const char32_t r = (neg || mag > 0x10FFFF) ? 0xFFFD : static_cast<char32_t>(mag);
        std::string rs;
        AppendRune(rs, r);
        if (v == 'c') return Pad(out, rs, sp);
        std::string q = Quote(rs);
        q.front() = '\'';
        q.back() = '\'';
        // Between single quotes a double quote needs no backslash and a single quote does, so
        // these two are written out whole.
        if (r == '"') q = "'\"'";
        if (r == '\'') q = "'\\''";
        return Pad(out, q, sp);
      }
      default:
        break;
    }
  }
  BadVerb(out, arg, verb);
}

int ParseNum(std::string_view f, std::size_t& i, bool& present) {
  int n = 0;
  present = false;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    // Absurd widths are ignored rather than overflowing.
    if (n > 1000000) {
      present = false;
      return 0;
    }
    // n is at most 1000000 here, so the new value is at most 10000009 and fits an int.
    n = n * 10 + (f[i] - '0');
    present = true;
    ++i;
  }
  return n;
}

}  // namespace

// Arguments are consumed strictly in order. For example, "%05d|%-4s|" with 42 and "ab" gives
// "00042|ab  |".
std::string Format(std::string_view format, const std::vector<Arg>& args) {
  std::string out;
  out.reserve(format.size());
  std::size_t arg_num = 0;
  const std::size_t end = format.size();
  std::size_t i = 0;
  while (i < end) {
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    i = pct + 1;
    Spec sp;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#')
        sp.sharp = true;
      else if (c == '0')
        sp.zero = !sp.minus;
      else if (c == '+')
        sp.plus = true;
      else if (c == '-') {
        sp.minus = true;
        // Together with the 0 case above, this makes minus win in either order, so zeros are not
        // added on the right, where they would change the number.
        sp.zero = false;
      } else if (c == ' ')
        sp.space = true;
      else
        break;
    }
    sp.width = ParseNum(format, i, sp.has_width);
    if (i + 1 < end && format[i] == '.') {
      ++i;
      sp.prec = ParseNum(format, i, sp.has_prec);
      // A point without digits means precision 0, so %.f prints 3.7 as 4.
      sp.has_prec = true;
    }
    if (i >= end) {
      // A template that ends inside a directive, such as "50%", comes out as "50%!(NOVERB)".
      out += "%!(NOVERB)";
      break;
    }
    std::size_t w = 1;
    const char32_t verb = DecodeRune(format, i, w);
    i += w;
    if (verb == '%') {
      // A doubled percent sign uses up no argument.
      out += '%';
    } else if (arg_num >= args.size()) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
    } else {
      PrintArg(out, args[arg_num++], verb, sp);
    }
  }
  if (arg_num < args.size()) {
    // Leftover arguments are listed with their types: "%d" with 1 and "a" gives "1%!(EXTRA
    // string=a)".
    out += "%!(EXTRA ";
    for (std::size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) out += ", ";
      out += TypeName(args[k]);
      out += '=';
      PrintArg(out, args[k], 'v', Spec{});
    }
    out += ')';
  }
  return out;
}

std::string DurationString(std::chrono::nanoseconds d) {
  // Built from the right, as Go's Duration.String does.
  char buf[32];
  // w is the index of the first byte in use and moves down with each write. The longest result, a
  // negative one with seven hour digits and nine decimals, takes 25 bytes.
  std::size_t w = sizeof buf;
  const int64_t count = d.count();
  const bool neg = count < 0;
  uint64_t u = neg ? ~static_cast<uint64_t>(count) + 1 : static_cast<uint64_t>(count);
  // Takes the prec lowest digits off u, leaving the whole part there. Trailing zeros are skipped,
  // and the point is written only if a digit was: 1500000 with prec 6 writes .5 and leaves 1.
  auto frac = [&](int prec) {
    bool print = false;
    for (int k = 0; k < prec; ++k) {
      const uint64_t digit = u % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      u /= 10;
    }
    if (print) buf[--w] = '.';
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    buf[--w] = 's';
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two bytes go in last first, because the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    frac(prec);
    integer(u);
  } else {
    // Units are peeled off from the smallest: 3661.5 seconds writes .5, then 1 second, 1 minute
    // and 1 hour, giving 1h1m1.5s. Smaller units stay even when zero, so an hour is 1h0m0s.
    buf[--w] = 's';
    frac(9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace text
