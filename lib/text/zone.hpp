#pragma once
// localtime_r and mktime without their cost on every call: both take a process-wide lock
// (and look at the zone settings) each time, which threads converting many times at once
// queue on. Zone rules change a zone's offset only on quarter hours, so the offset is looked up
// once per quarter hour and cached per thread, keyed by the TZ variable so that a changed TZ
// takes effect as it does for the C library.
#include <ctime>

namespace text {

// As localtime_r: every field, tm_isdst, tm_gmtoff and tm_zone included.
std::tm LocalTime(std::time_t t);

// As mktime with tm_isdst = -1: out-of-range fields are carried over (31 February is 3 March);
// -1 when the C library cannot convert.
std::time_t MakeLocalTime(const std::tm& in);

}  // namespace text
