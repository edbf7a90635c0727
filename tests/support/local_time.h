#pragma once
// Wall-clock times of the zone a test has set (TZ), for building records.

#include <cstdint>
#include <ctime>

#include "utils/calendar.h"

namespace pulsevane::testing {

// The local time y-mo-d h:mi:s as the zone now in force reads it.
inline utils::Time LocalTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return utils::FromUnix(static_cast<std::int64_t>(std::mktime(&tm)));
}

}  // namespace pulsevane::testing
