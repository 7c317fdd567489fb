#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "lib/sql/sql.hpp"
#include "lib/text/zone.hpp"

namespace sql {
namespace {

// Checks its own bounds, so callers may pass a position past the end; *out is written only on
// success.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

LocalDateTime ToLocal(Time t) {
  using namespace std::chrono;
  // Floor, not truncate, so that times before 1970 keep a non-negative fraction.
  const auto secs = floor<seconds>(t);
  // For a quarter second before 1970, secs is -1 and micros is 750000.
  const auto micros = duration_cast<microseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  const std::tm tm = text::LocalTime(tt);
  return LocalDateTime{
      tm.tm_year + 1900, tm.tm_mon + 1,           tm.tm_mday, tm.tm_hour, tm.tm_min,
      tm.tm_sec,         static_cast<int>(micros)};
}

Time FromLocal(const LocalDateTime& lt) {
  std::tm tm{};
  tm.tm_year = lt.year - 1900;
  tm.tm_mon = lt.month - 1;
  tm.tm_mday = lt.day;
  tm.tm_hour = lt.hour;
  tm.tm_min = lt.minute;
  tm.tm_sec = lt.second;
  // The zone rules decide whether summer time applies.
  const std::time_t tt = text::MakeLocalTime(tm);
  // A Time counts nanoseconds: about 292 years either side of 1970. Columns go from year 1000
  // to 9999, and their ends are common stand-ins for "always" and "never", so a time beyond
  // the range becomes the range's end (still before, or after, every time within it) instead
  // of overflowing into some other time.
  using std::chrono::seconds;
  constexpr auto kLast = std::chrono::duration_cast<seconds>(Time::duration::max()).count() - 1;
  constexpr auto kFirst = std::chrono::duration_cast<seconds>(Time::duration::min()).count() + 1;
  const auto secs = std::clamp<std::int64_t>(tt, kFirst, kLast);
  return Time(seconds(secs)) + std::chrono::microseconds(lt.microsecond);
}

std::optional<Time> ParseDateTime(std::string_view s) {
  LocalDateTime lt;
  if (!Digits(s, 0, 4, &lt.year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, &lt.month) ||
      s[7] != '-' || !Digits(s, 8, 2, &lt.day)) {
    return std::nullopt;
  }
  if (s.size() > 10) {
    if ((s[10] != ' ' && s[10] != 'T') || !Digits(s, 11, 2, &lt.hour) || s.size() < 19 ||
        s[13] != ':' || !Digits(s, 14, 2, &lt.minute) || s[16] != ':' ||
        !Digits(s, 17, 2, &lt.second)) {
      return std::nullopt;
    }
    if (s.size() > 19) {
      if (s[19] != '.' || s.size() == 20 || s.size() > 26) return std::nullopt;
      int frac = 0;
      if (!Digits(s, 20, s.size() - 20, &frac)) return std::nullopt;
      for (size_t i = s.size(); i < 26; ++i) frac *= 10;
      lt.microsecond = frac;
    }
  }
  return CheckedFromLocal(lt);
}

std::optional<Time> CheckedFromLocal(const LocalDateTime& lt) {
  // MySQL's zero date stands for "no value".
  if (lt.year == 0 && lt.month == 0 && lt.day == 0) return std::nullopt;
  if (lt.month < 1 || lt.month > 12 || lt.day < 1 || lt.day > 31 || lt.hour > 23 ||
      lt.minute > 59 || lt.second > 59) {
    return std::nullopt;
  }
  return FromLocal(lt);
}

std::string FormatDateTime(Time t) {
  const LocalDateTime lt = ToLocal(t);
  char buf[96];  // room for any int, as the format checker asks
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", lt.year, lt.month, lt.day,
                lt.hour, lt.minute, lt.second, lt.microsecond);
  return buf;
}

}  // namespace sql
