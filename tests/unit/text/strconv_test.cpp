/*
 * Runs tables of inputs through the text parsers and Quote, and compares values and full error
 * messages with what Go gives. ParseInt, ParseBool and ParseDuration hand back either a value or
 * an error whose Text() is checked, while ParseID gives an optional that carries no reason. The
 * loops put the current input in a SCOPED_TRACE, so a failure names its row. The ParseBool test
 * builds its expected messages with Quote, so a change in Quote's output can show up there as
 * well.
 */
#include "lib/text/strconv.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(ParseInt, AcceptsGoSyntaxAndReportsGoErrors) {
  struct Case {
    const char* in;
    // Zero in the failing rows is a filler: the loop compares want only when err is null.
    int64_t want;
    const char* err;  // nullptr when the text parses
  };
  // Digits are read in base ten, so "007" is 7 while "0x10" and "1_000" are refused. The limits
  // are tested one step apart on both sides: -9223372036854775808 fits, -9223372036854775809 does
  // not. The last row has both too many digits and a stray x, and the range error is the one that
  // must be reported.
  constexpr Case cases[] = {
      {"0", 0, nullptr},
      {"+7", 7, nullptr},
      {"-42", -42, nullptr},
      {"007", 7, nullptr},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), nullptr},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), nullptr},
      {"abc", 0, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"", 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", 0, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {" 1", 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1 ", 0, R"(strconv.ParseInt: parsing "1 ": invalid syntax)"},
      {"1_000", 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"3.5", 0, R"(strconv.ParseInt: parsing "3.5": invalid syntax)"},
      {"9223372036854775808", 0,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 0,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999x", 0,
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = text::ParseInt(c.in);
    if (c.err == nullptr) {
      // ASSERT rather than EXPECT, because the dereference below needs a value. The streamed
      // error() is evaluated only when the check fails, that is, when there is an error to read.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(ParseID, ReadsEachFormAndNothingElse) {
  struct Case {
    const char* in;
    text::IDForm form;
    std::optional<uint64_t> want;
  };
  using enum text::IDForm;
  // kDigits32 takes one to ten digits without a sign, and the value must fit 32 bits: 4294967295
  // passes, 4294967296 does not. kSignedWraps reads a signed 64-bit number and reinterprets it as
  // unsigned, so "-1" becomes 2^64 - 1. Its upper limit stays that of the signed type, which is
  // why 9223372036854775808 is refused although a uint64_t could hold it.
  const Case cases[] = {
      {"7", kDigits32, 7},
      {"007", kDigits32, 7},
      {"4294967295", kDigits32, 4294967295u},
      {"4294967296", kDigits32, std::nullopt},
      {"00000000001", kDigits32, std::nullopt},  // more than ten digits
      {"+1", kDigits32, std::nullopt},
      {"-1", kDigits32, std::nullopt},
      {"", kDigits32, std::nullopt},
      {"1a", kDigits32, std::nullopt},
      {"7", kSignedWraps, 7},
      {"+7", kSignedWraps, 7},
      {"-1", kSignedWraps, std::numeric_limits<uint64_t>::max()},
      {"9223372036854775807", kSignedWraps, 9223372036854775807u},
      {"9223372036854775808", kSignedWraps, std::nullopt},
      {"", kSignedWraps, std::nullopt},
      {" 1", kSignedWraps, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Comparing whole optionals checks success and value at once, and needs no dereference in the
    // rows that expect nullopt.
    EXPECT_EQ(text::ParseID(c.in, c.form), c.want);
  }
}

TEST(ParseBool, OnlyGoSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(text::ParseBool(t), true);
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(text::ParseBool(f), false);
  }
  // Mixed case such as "tRUE" fails although "TRUE", "true" and "True" pass, so the match cannot
  // simply ignore case. Spaces are not trimmed either.
  for (const char* bad : {"yes", "", "tRUE", " true", "on"}) {
    SCOPED_TRACE(bad);
    const auto got = text::ParseBool(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(),
              "strconv.ParseBool: parsing " + text::Quote(bad) + ": invalid syntax");
  }
}

// Cases from Go's own time.ParseDuration tests.
TEST(ParseDuration, AcceptsGoSyntax) {
  struct Case {
    const char* in;
    int64_t ns;
  };
  constexpr int64_t s = 1000000000;
  // The micro sign (U+00B5) and the Greek mu (U+03BC) look alike and must both work. The long
  // fractions pin the arithmetic: 0.3333333333333333333h is a hair under 1,200,000,000,000 ns and
  // must still give 20 full minutes, while 0.830103483285477580700h is 2988.3725398277 s and loses
  // the digits past the nanosecond. That second fraction has 21 digits, more than an int64_t can
  // hold.
  constexpr Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * s},
      {"-5s", -5 * s},
      {"5.6s", 5 * s + 600000000},
      {"5.s", 5 * s},
      {".5s", s / 2},
      {"1.004s", s + 4000000},
      {"100.00100s", 100 * s + 1000000},
      {"10ns", 10},
      {"11us", 11000},
      {"12\u00b5s", 12000},
      {"12\u03bcs", 12000},
      {"13ms", 13000000},
      {"15m", 15 * 60 * s},
      {"30m", 30 * 60 * s},
      {"1h", 3600 * s},
      {"3h30m", (3 * 3600 + 30 * 60) * s},
      {"10.5s4m", 4 * 60 * s + 10 * s + s / 2},
      {"-2m3.4s", -(2 * 60 * s + 3 * s + 400000000)},
      {"1h2m3s4ms5us6ns", 3600 * s + 2 * 60 * s + 3 * s + 4000000 + 5000 + 6},
      {"0.3333333333333333333h", 20 * 60 * s},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"0.830103483285477580700h", 49 * 60 * s + 48 * s + 372539827},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = text::ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->count(), c.ns);
  }
}

TEST(ParseDuration, ReportsGoErrors) {
  struct Case {
    const char* in;
    const char* err;
  };
  // A unit runs on to the next digit or point, so "1 h" has the unit " h", space included.
  // Overflow is an invalid duration here, not a range error as in ParseInt; 9223372036854775808ns
  // is refused, though the same number with a minus is accepted above. These messages escape even
  // valid UTF-8 byte by byte, so \xc3\xa9 stays in that form, whereas Quote below leaves printable
  // letters as they are.
  constexpr Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"30", R"(time: missing unit in duration "30")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 h", R"(time: unknown unit " h" in duration "1 h")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"3\xc3\xa9", R"(time: unknown unit "\xc3\xa9" in duration "3\xc3\xa9")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = text::ParseDuration(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

TEST(Quote, EscapesLikeGo) {
  struct Case {
    const char* in;
    const char* want;
  };
  constexpr Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"tab\there \"q\" back\\", R"("tab\there \"q\" back\\")"},
      {"\a\b\f\n\r\v", R"("\a\b\f\n\r\v")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"zażółć \U0001F600", "\"zażółć \U0001F600\""},
      {"\u2028\u00a0\u00ad\ufeff", R"("\u2028\u00a0\u00ad\ufeff")"},
      {"\U000F0000", R"("\U000f0000")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::Quote(c.in), c.want);
  }
}

}  // namespace
