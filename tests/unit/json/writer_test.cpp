/*
 * Checks the exact text that the JSON functions append to a caller's string: quoted strings,
 * doubles, nested containers and times. Most tests walk a table of inputs and expected texts, and
 * SCOPED_TRACE names the failing row. The time test also switches the process's zone row by row,
 * through a fixture that owns the zone for the length of the test.
 */
#include "lib/json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "tests/support/zone.hpp"

namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// Expected texts are what Go's encoding/json writes for the same string.
TEST(AppendQuoted, EscapesLikeGo) {
  // in is a view because one row begins with a NUL byte: its sv literal keeps all four bytes,
  // where a const char* would read as empty.
  struct Case {
    std::string_view in;
    const char* want;
  };
  using namespace std::string_view_literals;
  // Bytes below 0x20 are escaped, but 0x7f passes through raw. The truncated row is split into two
  // literals because a hex escape takes every hex digit that follows, so the b would join \x82.
  const Case cases[] = {
      {"", R"("")"},
      {"plain ascii text", R"("plain ascii text")"},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x00\x01\x1f\x7f"sv, "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"zażółć 日本 \U0001F600", "\"zażółć 日本 \U0001F600\""},
      {"\u2028line\u2029", R"("\u2028line\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"a\xe2\x82"
       "b",
       R"("a\ufffd\ufffdb")"},                                // truncated sequence: one per byte
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"end\xe2\x80", R"("end\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quoted(c.in), c.want);
  }
}

// Quoted starts from an empty string and would not notice an overwrite; here the prefix must
// survive.
TEST(AppendQuoted, AppendsToExistingText) {
  std::string out = "prefix:";
  json::AppendQuoted(out, "a<b");
  EXPECT_EQ(out, R"(prefix:"a\u003cb")");
}

TEST(Writer, DoubleInGoForm) {
  struct Case {
    double v;
    const char* want;
  };
  // Plain digits are expected from 1e-6 up to just below 1e21 and an exponent beyond: 1e20 is
  // written out in 21 digits, 1e21 is not. JSON has no NaN or infinity, so both become null.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-1e-100, "-1e-100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    json::Writer(out).Double(c.v);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Writer, NestsWithCommasInOrder) {
  std::string out;
  json::Writer w(out);
  // No call asks for a comma, so the writer must place them itself: after a closed {} or [] as
  // after a scalar, but not between a key and its value. Raw text counts as one element of the
  // list.
  w.BeginObject()
      .Key("name")
      .String("Ann & Bob")
      .Key("n")
      .Int(std::numeric_limits<int64_t>::min())
      .Key("u")
      .Uint(std::numeric_limits<uint64_t>::max())
      .Key("ok")
      .Bool(true)
      .Key("none")
      .Null()
      .Key("list")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Raw(R"({"x":1})")
      .EndArray()
      .Key("empty")
      .BeginObject()
      .EndObject()
      .Key("last")
      .Bool(false)
      .EndObject();
  EXPECT_EQ(out, R"({"name":"Ann \u0026 Bob","n":-9223372036854775808,"u":18446744073709551615,)"
                 R"("ok":true,"none":null,"list":[1,{},[],{"x":1}],"empty":{},"last":false})");
}

TEST(Writer, TopLevelScalarsAndArrays) {
  std::string out;
  json::Writer(out).BeginArray().String("a").String("b").EndArray();
  EXPECT_EQ(out, R"(["a","b"])");
  std::string scalar;
  json::Writer(scalar).String("x");
  EXPECT_EQ(scalar, R"("x")");
}

// Sets TZ for one test and restores it afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  static void SetZone(const char* tz) { support::ScopedZone::Use(tz); }

 private:
  // gtest builds a new fixture object for each test, so this member lives for exactly one test.
  support::ScopedZone zone_;
};

TEST_F(ZoneTest, TimeIsRfc3339NanoInTheLocalZone) {
  using namespace std::chrono;
  // 2024-03-05 07:08:09 UTC (winter) and 2024-07-01 12:00:00 UTC (summer).
  const sys_seconds winter{seconds{1709622489}};
  const sys_seconds summer{seconds{1719835200}};
  struct Case {
    const char* tz;
    system_clock::time_point t;
    const char* want;
  };
  // POSIX zone strings count hours west of Greenwich, so CET-1 is +01:00 and <-03>3 is -03:00.
  // Trailing zeros of the fraction are dropped: 120 ms gives .12. One nanosecond before the epoch
  // must round down to 23:59:59 and not towards zero. The nanosecond and limit rows need a
  // system_clock that counts nanoseconds in 64 bits, as in libstdc++.
  const Case cases[] = {
      {"UTC0", winter, "2024-03-05T07:08:09Z"},
      {"UTC0", winter + milliseconds{120}, "2024-03-05T07:08:09.12Z"},
      {"UTC0", winter + nanoseconds{1}, "2024-03-05T07:08:09.000000001Z"},
      {"UTC0", winter + nanoseconds{999999999}, "2024-03-05T07:08:09.999999999Z"},
      {"UTC0", system_clock::time_point{} - nanoseconds{1}, "1969-12-31T23:59:59.999999999Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", winter, "2024-03-05T08:08:09+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", summer, "2024-07-01T14:00:00+02:00"},
      {"<+0530>-5:30", winter, "2024-03-05T12:38:09+05:30"},
      {"<-03>3", winter + microseconds{5}, "2024-03-05T04:08:09.000005-03:00"},
      // The first and last instants the clock can hold.
      {"UTC0", system_clock::time_point::min(), "1677-09-21T00:12:43.145224192Z"},
      {"UTC0", system_clock::time_point::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.want);
    // The zone is process-wide state, so it has to be set before each row is formatted.
    SetZone(c.tz);
    EXPECT_EQ(json::FormatTime(c.t), c.want);
    std::string out;
    json::Writer(out).Time(c.t);
    EXPECT_EQ(out, std::string("\"") + c.want + "\"");
  }
}

}  // namespace
