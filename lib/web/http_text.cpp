// HTTP text helpers: dates, percent-decoding.
#include <cstdio>
#include <ctime>

#include "lib/text/ascii.hpp"
#include "lib/web/internal.hpp"

namespace web {

namespace {
// Converts between time points and HTTP's date text, and decodes percent-escapes; input that is
// refused comes back as nullopt. The tables are indexed by tm_wday and tm_mon, so they must start
// at Sunday and January.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  // Fixed tables keep the names English, where strftime would follow the locale.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s) {
  // IMF-fixdate only ("Sun, 06 Nov 1994 08:49:37 GMT"), the form every current client sends.
  if (s.size() != 29 || s[3] != ',' || s.substr(25) != " GMT") return std::nullopt;
  std::tm tm{};
  char mon[4] = {};
  int day = 0, year = 0, h = 0, m = 0, sec = 0;
  // sscanf needs the terminating zero that a string_view lacks; offset 5 skips "Sun, ".
  std::string str(s.substr(5));
  if (std::sscanf(str.c_str(), "%2d %3s %4d %2d:%2d:%2d", &day, mon, &year, &h, &m, &sec) != 6)
    return std::nullopt;
  // The match is case-sensitive: "nov" leaves -1 and is refused.
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (std::string_view(mon) == kMonths[i]) month = i;
  if (month < 0) return std::nullopt;
  tm.tm_mday = day;
  tm.tm_mon = month;
  tm.tm_year = year - 1900;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space, bool strict) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s, so a trailing "%4" counts as malformed.
      int hi = i + 2 < s.size() ? text::HexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? text::HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        if (strict) return std::nullopt;
        // Only the '%' is kept and scanning resumes right after it: "%%41" gives "%A".
        out += c;
        continue;
      }
      out += static_cast<char>(hi * 16 + lo);
      // Skipping the digits means decoded output is not decoded again: "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace web
