#pragma once
// Calendar arithmetic in the process's local time zone (TZ is honoured).
// All times are system_clock instants; "the date of t" is t read in the local
// zone. Results are right across DST changes and month and year boundaries.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pulsevane::utils {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// Weekday numbers: 0 = Sunday … 6 = Saturday.
inline constexpr int kSunday = 0;
inline constexpr int kMonday = 1;

// 00:00:00 of t's date.
Time DayStart(Time t);
// 23:59:59 (no fraction) of t's date.
Time DayEnd(Time t);
// 00:00:00 on day 1 of t's month.
Time MonthStart(Time t);
// 00:00:00 of the first day of the week containing t, weeks beginning on first_day.
Time WeekStart(Time t, int first_day);
// Same year and same day of the year.
bool IsSameDate(Time first, Time second);
// 00:00:00 of the calendar day after t's date.
Time NextDayStart(Time t);

// Visits (day start, length) for each calendar day from start's date to end's
// date. The first visit starts at `start`; every day but the last runs to that
// day's DayEnd (86,399 s on ordinary days), the last runs to `end`. Nothing is
// visited when start (in whole seconds) is not before end. The visitor returns
// false to stop early.
void DayRangeIter(Time start, Time end, const std::function<bool(Time day, Duration length)>& visit);

// Whole Unix seconds of t (rounded towards the past) and back.
std::int64_t UnixSeconds(Time t);
// A Time holds about ±292 years around 1970 (±kMaxUnixSeconds). Seconds
// beyond that saturate: to Time::max() after it, Time::min() before it, so
// order is kept and a far bound still lies beyond every time a Time holds.
Time FromUnix(std::int64_t seconds);
inline constexpr std::int64_t kMaxUnixSeconds = 9'223'372'036;  // whole seconds a Time holds either way

// "2006-01-02" of t's local date.
std::string FormatDate(Time t);

// RFC 3339 in the local zone with the zone's offset ("Z" when it is zero):
// "2006-01-02T15:04:05-07:00", or with millis "2006-01-02T15:04:05.000-07:00".
std::string FormatRfc3339(Time t, bool millis = false);

// The IANA name of the zone that local time is read in ("Europe/Berlin"),
// the name a browser knows it by; "" when the zone has no such name (a POSIX
// rule in TZ, or a zone file copied to /etc/localtime with nothing that names
// it). Read as the C library does: TZ first, then /etc/localtime.
std::string LocalZoneName();

// Where LocalZoneName looks; the defaults are this system's.
struct ZoneSources {
  std::optional<std::string> tz;                     // the TZ variable, when set
  std::string localtime = "/etc/localtime";          // usually a link into the zone files
  std::string timezone_file = "/etc/timezone";       // the zone's name, where the link is a copy
  std::string zoneinfo_dir = "/usr/share/zoneinfo";  // TZDIR
};
std::string LocalZoneName(const ZoneSources& sources);

}  // namespace pulsevane::utils
