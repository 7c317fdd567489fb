/*
 * Checks how date and time text becomes an instant and back, and how rows, values and error
 * numbers are read. The time tests share a fixture that fixes the local zone, since their expected
 * numbers hold only for that zone's offsets. The row tests build their input through one helper,
 * which pairs column names and kinds with cell text, and then read it back by name through typed
 * getters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "lib/sql/sql.hpp"
#include "tests/support/zone.hpp"

namespace {

using namespace std::chrono;

// Runs the suite in a zone with summer time, so that local conversion is really exercised.
class LocalTime : public ::testing::Test {
 protected:
  support::ScopedZone zone_{"Europe/Warsaw"};
};

TEST_F(LocalTime, ParsesWithAndWithoutFraction) {
  struct Case {
    const char* text;
    int64_t unix_micros;  // expected instant
  };
  // The text is taken as local time: 10:30 in July is 08:30 UTC, and a date alone is local
  // midnight, 22:00 UTC the day before. Fraction digits count from the left, so .5 is 500000
  // microseconds and .123 is 123000.
  const Case cases[] = {
      {"2024-01-15 10:30:00", 1705311000LL * 1000000},  // CET, +01:00
      {"2024-07-15 10:30:00", 1721032200LL * 1000000},  // CEST, +02:00
      {"2024-07-15 10:30:00.5", 1721032200LL * 1000000 + 500000},
      {"2024-07-15 10:30:00.123", 1721032200LL * 1000000 + 123000},
      {"2024-07-15 10:30:00.000007", 1721032200LL * 1000000 + 7},
      {"2024-07-15T10:30:00", 1721032200LL * 1000000},
      {"2024-07-15", 1720994400LL * 1000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = sql::ParseDateTime(c.text);
    ASSERT_TRUE(t);
    EXPECT_EQ(duration_cast<microseconds>(t->time_since_epoch()).count(), c.unix_micros);
  }
  // No value comes back for zero dates, month 13, hour 25, a time without seconds, a dot with no
  // digits after it, or a seventh fraction digit.
  for (const char* bad :
       {"", "0000-00-00 00:00:00", "0000-00-00", "2024-13-01 00:00:00", "2024-01-01 25:00:00",
        "2024-01-01 10:00", "2024-01-01 10:00:00.", "2024-01-01 10:00:00.1234567", "yesterday"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(sql::ParseDateTime(bad));
  }
}

TEST_F(LocalTime, RoundTripsThroughLocalBrokenDownTime) {
  // Clocks jumped from 02:00 to 03:00 at 01:00 UTC that day. This instant is half an hour later,
  // and its local reading occurs only once, so the way back is exact.
  const sql::Time t = sys_days{2024y / March / 31} + 1h + 30min + 15s + 250ms;  // after the switch
  const sql::LocalDateTime lt = sql::ToLocal(t);
  EXPECT_EQ(lt.hour, 3);  // 01:30 UTC is 03:30 CEST
  EXPECT_EQ(lt.microsecond, 250000);
  EXPECT_EQ(sql::FromLocal(lt), t);
  EXPECT_EQ(sql::FormatDateTime(t), "2024-03-31 03:30:15.250000");
  EXPECT_EQ(sql::ParseDateTime(sql::FormatDateTime(t)), t);

  // Half a second before the epoch, the count is negative. The split has to round down, to second
  // -1 plus 500000 microseconds; rounding toward zero would leave a negative fraction.
  const sql::Time before_1970 = sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms;
  EXPECT_EQ(sql::ToLocal(before_1970).microsecond, 500000);
  EXPECT_EQ(sql::FromLocal(sql::ToLocal(before_1970)), before_1970);
}

// Repeated names are marked while the vector can still be changed, because the row then holds it
// as const. Cells follow the order of the columns, with nullopt for NULL.
sql::Row MakeRow(std::vector<sql::Column> cols, std::vector<std::optional<std::string>> cells) {
  sql::MarkRepeatedNames(cols);
  return sql::Row(std::make_shared<const std::vector<sql::Column>>(std::move(cols)),
                  std::move(cells));
}

// The columns' range (years 1000 to 9999) is wider than a Time's (nanoseconds, about 1678 to
// 2262): the ends stand for "always" and "never", so they must stay before and after every
// time within range rather than wrap into one.
TEST_F(LocalTime, TimesBeyondTheRangeStayAtItsEnds) {
  const auto first = sql::ParseDateTime("1000-01-01 00:00:00");
  const auto last = sql::ParseDateTime("9999-12-31 23:59:59.999999");
  const auto in_range = sql::ParseDateTime("2024-07-15 10:30:00");
  ASSERT_TRUE(first && last && in_range);
  EXPECT_LT(*first, *sql::ParseDateTime("1700-01-01"));
  EXPECT_LT(*first, *in_range);
  EXPECT_GT(*last, *sql::ParseDateTime("2260-01-01"));
  EXPECT_GT(*last, *in_range);
  EXPECT_EQ(sql::ParseDateTime("1001-06-01"), first);  // both below the range: its first second
  // The range limits the whole second and the fraction is added afterwards, so the 9999 value lies
  // 999999 microseconds past the one for 9000-01-01, which has no fraction.
  EXPECT_EQ(sql::ParseDateTime("9000-01-01").value() + microseconds(999999), *last);
}

TEST(Row, GettersTolerateNullAbsentAndColumnKinds) {
  using K = sql::Kind;
  const sql::Row row =
      MakeRow({{"name", K::kText},
               {"missing", K::kText},
               {"active", K::kInt},
               {"rtl", K::kBit},
               {"big", K::kUint},
               {"neg", K::kInt},
               {"Created_At", K::kDateTime},
               {"zero", K::kDateTime},
               {"price", K::kDouble}},
              {"Zoë", std::nullopt, "1", std::string(1, '\x01'), "18446744073709551615", "-5",
               "2024-07-15 10:30:00.123", "0000-00-00 00:00:00", "12.50"});

  EXPECT_EQ(row.Text("name"), "Zoë");
  EXPECT_EQ(row.Text("missing"), "");
  EXPECT_FALSE(row.OptText("missing"));
  EXPECT_TRUE(row.IsNull("missing"));
  // An absent column reads as NULL too; Has tells that it is not there.
  EXPECT_TRUE(row.IsNull("no_such_column"));
  EXPECT_FALSE(row.Has("no_such_column"));
  EXPECT_EQ(row.Text("no_such_column"), "");

  EXPECT_TRUE(row.Bool("active"));
  // This BIT cell holds the raw byte 0x01, not the digit '1', so the column's kind decides how it
  // is read.
  EXPECT_TRUE(row.Bool("rtl"));
  EXPECT_FALSE(row.Bool("missing"));
  EXPECT_EQ(row.Int("rtl"), 1);
  EXPECT_EQ(row.Uint("big"), UINT64_MAX);
  EXPECT_EQ(row.Int("neg"), -5);
  // A negative number reads as 0 here rather than wrapping to a huge unsigned one.
  EXPECT_EQ(row.Uint("neg"), 0u);
  EXPECT_DOUBLE_EQ(row.Double("price"), 12.5);

  EXPECT_TRUE(row.OptTime("created_at"));  // names match without regard to case
  EXPECT_FALSE(row.OptTime("zero"));
  EXPECT_FALSE(row.OptTime("missing"));
  EXPECT_EQ(row.TimeOr("missing"), sql::Time{});

  const sql::Row bits = MakeRow({{"off", K::kBit}, {"on", K::kText}, {"no", K::kText}},
                                {std::string(1, '\0'), "true", "0"});
  EXPECT_FALSE(bits.Bool("off"));
  EXPECT_TRUE(bits.Bool("on"));
  EXPECT_FALSE(bits.Bool("no"));
}

// Lookups guess the column after the last one found; a guess must never pick a later column
// of a repeated name (a join selecting `id` twice) nor skip one read out of order.
TEST(Row, EveryLookupFindsTheFirstColumnOfItsName) {
  using K = sql::Kind;
  const sql::Row row =
      MakeRow({{"id", K::kInt}, {"name", K::kText}, {"ID", K::kInt}, {"name", K::kText}},
              {"1", "first", "2", "second"});
  // After "name" in column 1 the guess is column 2, "ID", which matches "id" but holds 2; the
  // answer must still be 1. The absent "gone" must not disturb the read after it.
  const std::pair<const char*, const char*> reads[] = {
      {"id", "1"}, {"name", "first"}, {"id", "1"},       {"name", "first"}, {"name", "first"},
      {"Id", "1"}, {"id", "1"},       {"NAME", "first"}, {"gone", ""},      {"id", "1"},
  };
  for (const auto& [column, want] : reads) EXPECT_EQ(row.Text(column), want) << column;
  EXPECT_EQ(row.Int("ID"), 1);

  const sql::Row plain =
      MakeRow({{"a", K::kText}, {"b", K::kText}, {"c", K::kText}}, {"x", "y", "z"});
  // One row serves all the orders, so each starts where the one before it ended. The letter's
  // distance from 'a' picks the expected cell: 'b' gives index 1, "y".
  for (const char* order : {"abc", "cba", "bca", "aacc", "cab"}) {
    for (const char* c = order; *c; ++c)
      EXPECT_EQ(plain.Text(std::string(1, *c)), std::string(1, "xyz"[*c - 'a'])) << order;
  }
}

TEST(Value, PicksTheRightAlternative) {
  EXPECT_TRUE(sql::Value().IsNull());
  EXPECT_TRUE(sql::Value(nullptr).IsNull());
  EXPECT_TRUE(sql::Value(std::optional<int>()).IsNull());
  EXPECT_TRUE(std::holds_alternative<int64_t>(sql::Value(std::optional<int>(3)).Get()));
  // A pointer converts to bool by a built-in conversion, so a literal must be steered to the
  // string alternative.
  EXPECT_TRUE(std::holds_alternative<std::string>(sql::Value("text").Get()));
  EXPECT_TRUE(std::holds_alternative<bool>(sql::Value(true).Get()));
  EXPECT_TRUE(std::holds_alternative<int64_t>(sql::Value(5).Get()));
  EXPECT_TRUE(std::holds_alternative<uint64_t>(sql::Value(5u).Get()));
  EXPECT_TRUE(std::holds_alternative<uint64_t>(sql::Value(uint64_t{5}).Get()));
}

TEST(ErrorNumber, ReadsTheServerNumberThroughWrapping) {
  // This error is made from text alone, so 1062 has to be read out of the message beneath the
  // wrapping. An error without a number gives 0.
  const auto dup = errors::Error::New("Error 1062 (23000): Duplicate entry 'a' for key 'email'");
  EXPECT_EQ(sql::ErrorNumber(errors::Wrap("database error", dup)), 1062u);
  EXPECT_EQ(sql::ErrorNumber(sql::ErrRecordNotFound), 0u);
}

}  // namespace
