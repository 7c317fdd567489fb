/*
 * Converts between instants and local time by plain calendar arithmetic, asking the C library only
 * for the zone's offset. Time is cut into quarter hours; LocalTime looks up an offset by UTC
 * quarter, MakeLocalTime by local quarter, each in its own table of the thread's cache. Both call
 * Check before touching a table, so that entries made under another TZ are dropped first. On a
 * miss the C library converts the start of the quarter, and the answer serves every second in it.
 */
#include "lib/text/zone.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace text {
namespace {

constexpr std::int64_t kQuarter = 900;

// Rounds down where C++ rounds toward zero, so times before 1970 land in the right bucket: -1 /
// 900 is 0, but the second before the epoch belongs to quarter -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, any day).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, std::int64_t d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (m + 9) % 12;
  // Days before month mp, with March as 0: 0, 31, 61 and so on.
  const std::int64_t doy = (153 * mp + 2) / 5;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is what the sum yields for 1970-01-01, making that day 0. The day is simply added, so
  // one outside the month runs into a neighbouring month.
  return era * 146097 + doe - 719468 + (d - 1);
}

// Broken-down UTC-style fields of a count of seconds (no zone applied).
void CivilFromSeconds(std::int64_t secs, std::tm& tm) {
  const std::int64_t days = FloorDiv(secs, 86400);
  const std::int64_t rem = secs - days * 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days gathered so far, so that dividing by 365 gives the year within the
  // 400-year era.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(m - 1);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(rem / 3600);
  tm.tm_min = static_cast<int>(rem % 3600 / 60);
  tm.tm_sec = static_cast<int>(rem % 60);
  tm.tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  tm.tm_yday = static_cast<int>(days - DaysFromCivil(y, 1, 1));
}

struct Entry {
  // No real quarter has this number, since buckets are seconds divided by 900, so an unused entry
  // never matches.
  std::int64_t bucket = std::numeric_limits<std::int64_t>::min();
  long gmtoff = 0;  // UTC + gmtoff = local
  int isdst = 0;
  const char* zone = nullptr;
};

// Local seconds minus shift is the instant, for the local quarter hour `bucket`.
struct LocalEntry {
  std::int64_t bucket = std::numeric_limits<std::int64_t>::min();
  std::int64_t shift = 0;
};

struct Cache {
  bool has_tz = false;
  std::string tz;
  std::array<Entry, 64> by_utc{};
  std::array<LocalEntry, 64> by_local{};

  // Forgets everything when TZ is not what the entries were made under.
  void Check() {
    const char* now = std::getenv("TZ");
    // An unset TZ and an empty one count as different settings, hence has_tz beside the string.
    if ((now != nullptr) == has_tz && (!now || tz == now)) return;
    has_tz = now != nullptr;
    tz = now ? now : "";
    by_utc.fill(Entry{});
    by_local.fill(LocalEntry{});
  }
};
thread_local Cache t_cache;

// The low six bits also work for negative buckets: -1 goes to slot 63. Quarters 16 hours apart
// share a slot and replace each other, so callers must compare the bucket.
std::size_t Slot(std::int64_t bucket) { return static_cast<std::size_t>(bucket) & 63; }

}  // namespace

std::tm LocalTime(std::time_t t) {
  Cache& c = t_cache;
  c.Check();
  const std::int64_t bucket = FloorDiv(static_cast<std::int64_t>(t), kQuarter);
  Entry& e = c.by_utc[Slot(bucket)];
  if (e.bucket != bucket) {
    std::tm probe{};
    const std::time_t start = static_cast<std::time_t>(bucket * kQuarter);
    // On failure the entry stays untouched and t itself is handed to the C library.
    if (!localtime_r(&start, &probe)) {
      std::tm out{};
      localtime_r(&t, &out);
      return out;
    }
    e = Entry{bucket, probe.tm_gmtoff, probe.tm_isdst, probe.tm_zone};
  }
  std::tm out{};
  CivilFromSeconds(static_cast<std::int64_t>(t) + e.gmtoff, out);
  out.tm_isdst = e.isdst;
  out.tm_gmtoff = e.gmtoff;
  out.tm_zone = e.zone;
  return out;
}

std::time_t MakeLocalTime(const std::tm& in) {
  Cache& c = t_cache;
  c.Check();
  // Year and month are joined so that a month out of range carries: year 70 with month -1 is 839
  // months, which is December 1969.
  const std::int64_t months = static_cast<std::int64_t>(in.tm_year) * 12 + in.tm_mon;
  const std::int64_t year = 1900 + FloorDiv(months, 12);
  const unsigned month = static_cast<unsigned>(months - FloorDiv(months, 12) * 12) + 1;
  const std::int64_t local = DaysFromCivil(year, month, in.tm_mday) * 86400 +
                             static_cast<std::int64_t>(in.tm_hour) * 3600 +
                             static_cast<std::int64_t>(in.tm_min) * 60 + in.tm_sec;
  const std::int64_t bucket = FloorDiv(local, kQuarter);
  LocalEntry& e = c.by_local[Slot(bucket)];
  if (e.bucket != bucket) {
    std::tm probe{};
    CivilFromSeconds(bucket * kQuarter, probe);
    // Leaves it to the C library whether summer time applies; the caller's tm_isdst is not
    // consulted.
    probe.tm_isdst = -1;
    const std::time_t start = mktime(&probe);
    if (start == static_cast<std::time_t>(-1)) {
      std::tm copy = in;
      copy.tm_isdst = -1;
      return mktime(&copy);
    }
    // One hour east of UTC the shift is 3600, which the return below subtracts from the local
    // seconds.
    e = LocalEntry{bucket, bucket * kQuarter - static_cast<std::int64_t>(start)};
  }
  return static_cast<std::time_t>(local - e.shift);
}

}  // namespace text
