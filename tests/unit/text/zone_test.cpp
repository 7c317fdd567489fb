#include "lib/text/zone.hpp"

#include <gtest/gtest.h>

#include "tests/support/zone.hpp"

namespace {

class ZoneTest : public ::testing::Test {
 protected:
  static void Use(const char* tz) { support::ScopedZone::Use(tz); }
  support::ScopedZone zone_;
};

bool SameFields(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// Zones with summer time, half- and quarter-hour offsets and a half-hour summer shift, around
// their transitions and across years; both directions must agree with the C library.
TEST_F(ZoneTest, AgreesWithTheCLibraryAroundTransitions) {
  const char* zones[] = {"Europe/Warsaw",       "America/St_Johns", "Asia/Kathmandu",
                         "Australia/Lord_Howe", "America/New_York", "UTC"};
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    Use(zone);
    // From 1969 to 2030 in steps that are not a divisor of a day, so every time of day shows up.
    for (std::time_t t = -86400 * 200; t < 1900000000; t += 86400 * 3 + 3599) {
      std::tm want{};
      localtime_r(&t, &want);
      const std::tm got = text::LocalTime(t);
      ASSERT_TRUE(SameFields(got, want)) << t;
      ASSERT_EQ(got.tm_wday, want.tm_wday) << t;
      ASSERT_EQ(got.tm_yday, want.tm_yday) << t;
      ASSERT_EQ(got.tm_gmtoff, want.tm_gmtoff) << t;
      ASSERT_EQ(got.tm_isdst, want.tm_isdst) << t;
    }
    // Every 7 minutes through the days around 2024's transitions in both hemispheres.
    for (std::time_t day : {1711756800, 1730592000, 1712412000, 1727568000}) {
      for (std::time_t t = day - 86400; t < day + 86400; t += 420) {
        std::tm want{};
        localtime_r(&t, &want);
        ASSERT_TRUE(SameFields(text::LocalTime(t), want)) << t;
        // Local time back to the instant: the C library's answer, or for a wall time that
        // occurs twice, another instant showing that same wall time.
        std::tm copy = want;
        copy.tm_isdst = -1;
        const std::time_t libc = mktime(&copy);
        const std::time_t ours = text::MakeLocalTime(want);
        if (ours != libc) {
          std::tm back{};
          localtime_r(&ours, &back);
          ASSERT_TRUE(SameFields(back, want)) << t << " gives " << ours << ", libc " << libc;
        }
      }
    }
  }
}

TEST_F(ZoneTest, CarriesOverOutOfRangeFieldsAndSkippedWallTimes) {
  Use("Europe/Warsaw");
  std::tm feb31{};
  feb31.tm_year = 124;
  feb31.tm_mon = 1;
  feb31.tm_mday = 31;
  feb31.tm_hour = 12;
  std::tm copy = feb31;
  copy.tm_isdst = -1;
  EXPECT_EQ(text::MakeLocalTime(feb31), mktime(&copy));  // 2 March 2024, 12:00

  std::tm skipped{};  // 2024-03-31 02:30 does not exist in Warsaw
  skipped.tm_year = 124;
  skipped.tm_mon = 2;
  skipped.tm_mday = 31;
  skipped.tm_hour = 2;
  skipped.tm_min = 30;
  copy = skipped;
  copy.tm_isdst = -1;
  EXPECT_EQ(text::MakeLocalTime(skipped), mktime(&copy));
}

TEST_F(ZoneTest, AChangedTzTakesEffect) {
  const std::time_t t = 1721032200;  // 2024-07-15 08:30 UTC
  Use("Europe/Warsaw");
  EXPECT_EQ(text::LocalTime(t).tm_hour, 10);
  Use("America/New_York");
  EXPECT_EQ(text::LocalTime(t).tm_hour, 4);
  Use("UTC");
  EXPECT_EQ(text::LocalTime(t).tm_hour, 8);
}

}  // namespace
