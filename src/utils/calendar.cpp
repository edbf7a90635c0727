/*
 * Converts between system_clock instants and broken-down local time using localtime_r and mktime.
 * Day, week and month starts are built by editing the date fields of a local tm and letting mktime
 * normalise them, with the zone's rules choosing the offset. Dates and RFC 3339 stamps are
 * formatted from the same local reading. The zone's IANA name is looked up from TZ first, then
 * from the /etc/localtime link, then from the timezone file.
 */
#include "utils/calendar.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace pulsevane::utils {
namespace {

// UnixSeconds floors, so any fraction of a second is dropped before the local reading.
std::tm LocalTm(Time t) {
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// Normalises tm (out-of-range fields roll over) and lets the zone rules pick
// the offset for that wall-clock time.
Time FromLocalTm(std::tm tm) {
  // Without -1, a DST flag left from another date's reading would shift the result by an hour
  // across a DST change.
  tm.tm_isdst = -1;
  return FromUnix(static_cast<std::int64_t>(std::mktime(&tm)));
}

// Keeps the date fields and replaces only the clock, so FromLocalTm picks the offset valid on that
// date.
Time AtClock(std::tm tm, int hour, int min, int sec) {
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return FromLocalTm(tm);
}

// A zone's name as found in a path or a file: what follows "zoneinfo/", with
// the "posix/" and "right/" variants of the zone files taken as the zone.
std::string ZoneNameOf(std::string_view name) {
  // rfind makes the last "zoneinfo/" count, and 9 is its length:
  // "/usr/share/zoneinfo/posix/Europe/Berlin" becomes "posix/Europe/Berlin", then "Europe/Berlin".
  if (auto at = name.rfind("zoneinfo/"); at != std::string_view::npos) name.remove_prefix(at + 9);
  for (std::string_view variant : {"posix/", "right/"}) {
    if (name.starts_with(variant)) name.remove_prefix(variant.size());
  }
  // IANA names are letters, digits and "/_+-" parts, none of them "." or "..".
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.back() == '/') return "";
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '_' || c == '+' || c == '-';
    if (!ok) return "";
  }
  return std::string(name);
}

// The error_code overload returns false for a missing or unreadable path instead of throwing.
bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::string LocalZoneName(const ZoneSources& sources) {
  namespace fs = std::filesystem;
  if (sources.tz) {
    std::string_view tz = *sources.tz;
    if (tz.starts_with(':')) tz.remove_prefix(1);
    // An empty TZ is UTC; so is one the C library finds no file or rule in.
    if (tz.empty()) return "UTC";
    // An absolute path must exist as a regular file before its tail is taken as the name.
    if (tz.front() == '/') return IsRegularFile(std::string(tz)) ? ZoneNameOf(tz) : "";
    const std::string name = ZoneNameOf(tz);
    // A relative name only counts when a file of that name exists under zoneinfo_dir.
    if (!name.empty() && IsRegularFile(sources.zoneinfo_dir + "/" + std::string(tz))) return name;
    return "";  // a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3"
  }
  std::error_code ec;
  // With no /etc/localtime, local time is read as UTC.
  if (!fs::exists(sources.localtime, ec)) return "UTC";
  // read_symlink sets ec when the file is a copy rather than a link, so the name then comes from
  // the timezone file.
  if (const fs::path target = fs::read_symlink(sources.localtime, ec); !ec) {
    if (auto name = ZoneNameOf(target.string()); !name.empty()) return name;
  }
  std::ifstream file(sources.timezone_file);
  std::string line;
  if (file && std::getline(file, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    return ZoneNameOf(line);
  }
  return "";
}

std::string LocalZoneName() {
  ZoneSources sources;
  // A TZ that is set but empty still counts as set and gives "UTC", while an empty TZDIR keeps the
  // default directory.
  if (const char* tz = std::getenv("TZ")) sources.tz = tz;
  if (const char* dir = std::getenv("TZDIR"); dir != nullptr && *dir != '\0') sources.zoneinfo_dir = dir;
  return LocalZoneName(sources);
}

std::int64_t UnixSeconds(Time t) {
  // floor rounds towards the past: half a second before the epoch gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

static_assert(std::chrono::floor<std::chrono::seconds>(Time::max()).time_since_epoch().count() == kMaxUnixSeconds &&
              std::chrono::ceil<std::chrono::seconds>(Time::min()).time_since_epoch().count() == -kMaxUnixSeconds);

Time FromUnix(std::int64_t seconds) {
  // Out-of-range seconds saturate instead of overflowing the nanosecond count.
  if (seconds > kMaxUnixSeconds) return Time::max();
  if (seconds < -kMaxUnixSeconds) return Time::min();
  return Time(std::chrono::seconds(seconds));
}

Time DayStart(Time t) { return AtClock(LocalTm(t), 0, 0, 0); }

Time DayEnd(Time t) { return AtClock(LocalTm(t), 23, 59, 59); }

Time MonthStart(Time t) {
  std::tm tm = LocalTm(t);
  tm.tm_mday = 1;
  return AtClock(tm, 0, 0, 0);
}

Time WeekStart(Time t, int first_day) {
  std::tm tm = LocalTm(t);
  int offset = 0;
  // Monday-first weeks put Sunday six days after the start. Otherwise the weekday minus first_day
  // is the day count back: a Wednesday (3) with Monday first goes back 2, and with Sunday first
  // back 3.
  if (tm.tm_wday == kSunday) {
    offset = first_day == kMonday ? 6 : 0;
  } else {
    offset = tm.tm_wday - first_day;
  }
  // tm_mday may drop to zero or below, and mktime rolls it into the previous month.
  tm.tm_mday -= offset;
  return AtClock(tm, 0, 0, 0);
}

bool IsSameDate(Time first, Time second) {
  std::tm a = LocalTm(first);
  std::tm b = LocalTm(second);
  return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}

Time NextDayStart(Time t) {
  std::tm tm = LocalTm(t);
  // Day 32 of a month rolls over to day 1 of the next month through mktime.
  tm.tm_mday += 1;
  return AtClock(tm, 0, 0, 0);
}

void DayRangeIter(Time start, Time end, const std::function<bool(Time, Duration)>& visit) {
  // Compared in whole seconds, so a start a fraction of a second before end visits nothing.
  if (UnixSeconds(start) >= UnixSeconds(end)) return;
  Time day = start;
  for (;;) {
    if (IsSameDate(day, end)) {
      // The return value of this final visit is ignored, since the walk ends here anyway.
      visit(day, end - day);
      return;
    }
    // Each full day runs to 23:59:59, one second short of the next day's start.
    if (!visit(day, DayEnd(day) - day)) return;
    day = NextDayStart(day);
  }
}

std::string FormatDate(Time t) {
  std::tm tm = LocalTm(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string FormatRfc3339(Time t, bool millis) {
  const std::int64_t ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::int64_t secs = UnixSeconds(t);
  std::tm tm = LocalTm(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (millis) {
    // Both values are floored, so the remainder stays in 0 to 999 even before the epoch: at -0.25
    // s, ms is -250 and secs is -1, giving ".750".
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms - secs * 1000));
    out += buf;
  }
  // tm_gmtoff is the offset in effect at t, in seconds east of UTC: -25200 becomes "-07:00".
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out + buf;
}

}  // namespace pulsevane::utils
