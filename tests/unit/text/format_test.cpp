/*
 * Checks a printf-style formatter and a duration printer against the text Go prints. Format takes
 * its arguments as a vector of typed values, so a wrong, missing or surplus argument can be
 * reported inside the output instead of failing. Most cases sit in tables that run through the
 * same call; very large precisions are checked by length and by selected digits.
 */
#include "lib/text/format.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using text::Arg;
using text::Format;

// One row shared by the table tests: the format, its arguments in order and the exact output.
struct FormatCase {
  const char* format;
  std::vector<Arg> args;
  const char* want;
};

// Expected texts are what Go's fmt.Sprintf prints for the same format and arguments.
TEST(Format, MatchesGoForTheCommonVerbs) {
  // Width includes the sign, so %05d of -42 is -0042. String precision counts characters, not
  // bytes: %.2s of "héllo" keeps the two-byte é whole. The smallest int64_t has no positive
  // counterpart, so negating it to print its digits would overflow.
  const std::vector<FormatCase> cases = {
      {"plain text", {}, "plain text"},
      {"100%%", {}, "100%"},
      {"Hello %s, you are %d", {std::string("Ann"), int64_t{42}}, "Hello Ann, you are 42"},
      {"%v|%v|%v|%v", {std::string("s"), int64_t{-3}, uint64_t{7}, true}, "s|-3|7|true"},
      {"%q", {std::string("a\"b\n\x01")}, R"("a\"b\n\x01")"},
      {"%q", {std::string("zażółć")}, R"("zażółć")"},
      {"%q", {int64_t{'x'}}, "'x'"},
      {"%c", {int64_t{0x263A}}, "\u263A"},
      {"%t %t", {true, false}, "true false"},
      {"%x %X %#x %o %b",
       {int64_t{255}, int64_t{255}, int64_t{255}, int64_t{8}, int64_t{5}},
       "ff FF 0xff 10 101"},
      {"%x", {std::string("hi")}, "6869"},
      {"%5d|%-5d|%05d|%+d|% d",
       {int64_t{42}, int64_t{42}, int64_t{-42}, int64_t{5}, int64_t{5}},
       "   42|42   |-0042|+5| 5"},
      {"%6s|%-6s|%.2s|%5.1s",
       {std::string("ab"), std::string("ab"), std::string("héllo"), std::string("héllo")},
       "    ab|ab    |hé|    h"},
      {"%d", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {"%v", {std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
      {"%.3d", {int64_t{7}}, "007"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Format(c.format, c.args), c.want);
  }
}

TEST(Format, FloatsLikeGo) {
  // %v uses the fewest digits that identify the value and switches to an exponent at the extremes:
  // 123456 stays plain but 1e6 becomes 1e+06, and 0.0001 stays plain but 0.00001 becomes 1e-05.
  const std::vector<FormatCase> cases = {
      {"%v", {1.5}, "1.5"},
      {"%v", {0.1}, "0.1"},
      {"%v", {123456.0}, "123456"},
      {"%v", {1e6}, "1e+06"},
      {"%v", {123456789.0}, "1.23456789e+08"},
      {"%v", {0.0001}, "0.0001"},
      {"%v", {0.00001}, "1e-05"},
      {"%v", {0.0}, "0"},
      {"%v", {-2.5}, "-2.5"},
      {"%v", {1e21}, "1e+21"},
      {"%.2f", {3.14159}, "3.14"},
      {"%f", {1.0}, "1.000000"},
      {"%6.2f", {-1.5}, " -1.50"},
      {"%e", {1234.5678}, "1.234568e+03"},
      {"%E", {0.0}, "0.000000E+00"},
      {"%g", {100000000.0}, "1e+08"},
      {"%.3g", {1234.5678}, "1.23e+03"},
      {"%.3g", {3.0}, "3"},
      {"%g", {0.000012345}, "1.2345e-05"},
      {"%v", {std::numeric_limits<double>::infinity()}, "+Inf"},
      {"%v", {std::numeric_limits<double>::quiet_NaN()}, "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Format(c.format, c.args), c.want);
  }
}

// Precisions beyond the digits a double has: exact digits, then zeros, never bytes from outside
// the formatter's buffers.
TEST(Format, LargePrecisionsPadWithZeros) {
  const std::string e60 = Format("%.60e", {1.5});
  // The 5 is the first of the 60 decimals, which leaves 59 zeros.
  EXPECT_EQ(e60, "1.5" + std::string(59, '0') + "e+00");
  const std::string e900 = Format("%.900e", {0.1});
  // Two characters for "1.", 900 decimals and four for "e-01".
  ASSERT_EQ(e900.size(), 2u + 900u + 4u);
  // These are digits of the binary value nearest to 0.1, so the precision shows more than the
  // short form 0.1.
  EXPECT_EQ(e900.substr(0, 20), "1.000000000000000055");
  EXPECT_EQ(e900.substr(e900.size() - 10), "000000e-01");
  const std::string f1200 = Format("%.1200f", {0.5});
  EXPECT_EQ(f1200, "0.5" + std::string(1199, '0'));
  const std::string big = Format("%.400f", {1.7976931348623157e308});
  // The largest double has 309 digits before the point, so a buffer sized for the decimals alone
  // would be too small.
  EXPECT_EQ(big.size(), 309u + 1u + 400u);
  EXPECT_EQ(big.substr(0, 5), "17976");
  // %g drops trailing zeros, so a large precision adds nothing here.
  EXPECT_EQ(Format("%.70g", {2.0}), "2");
}

TEST(Format, MarksMistakesInsteadOfFailing) {
  // A bad argument is shown with its verb, type and value, and surplus ones are gathered in a
  // single EXTRA note. In "50%-5" the 5 is read as a width, so the format ends without a verb. A
  // verb of several bytes, as in "%ł", is kept whole, and flags before a literal percent are
  // ignored.
  const std::vector<FormatCase> cases = {
      {"%d", {}, "%!d(MISSING)"},
      {"%s and %s", {std::string("a")}, "a and %!s(MISSING)"},
      {"%s", {std::string("a"), std::string("b")}, "a%!(EXTRA string=b)"},
      {"x",
       {int64_t{5}, std::string("y"), true, 2.5},
       "x%!(EXTRA int=5, string=y, bool=true, float64=2.5)"},
      {"50%", {}, "50%!(NOVERB)"},
      {"50%-5", {}, "50%!(NOVERB)"},
      {"%d", {std::string("abc")}, "%!d(string=abc)"},
      {"%s", {true}, "%!s(bool=true)"},
      {"%s", {int64_t{3}}, "%!s(int=3)"},
      {"%d", {1.5}, "%!d(float64=1.5)"},
      {"%z", {int64_t{1}}, "%!z(int=1)"},
      {"%ł", {}, "%!ł(MISSING)"},
      {"%5%|%-%", {}, "%|%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Format(c.format, c.args), c.want);
  }
}

TEST(DurationString, MatchesGo) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    const char* want;
  };
  // Below one second a single unit is used, so 1100 ns is 1.1µs. From there on, hours, minutes and
  // seconds are combined: 18367.001 s is 5h6m7.001s. Once a larger unit appears the smaller ones
  // stay even when zero, as in 2h0m0s. The smallest int64_t ends in 808 rather than 807, which
  // rules out a plain negation in 64 bits.
  constexpr Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\u00b5s"},
      {850000, "850\u00b5s"},
      {1200000, "1.2ms"},
      {2200000, "2.2ms"},
      {12345678, "12.345678ms"},
      {3300000000, "3.3s"},
      {90000000000, "1m30s"},
      {245001000000, "4m5.001s"},
      {18367001000000, "5h6m7.001s"},
      {480000000001, "8m0.000000001s"},
      {7200000000000, "2h0m0s"},
      {-1, "-1ns"},
      {-1500000000, "-1.5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(text::DurationString(nanoseconds{c.ns}), c.want);
  }
}

}  // namespace
