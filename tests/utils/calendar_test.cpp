/*
 * Tests the calendar helpers with TZ set to Europe/Berlin, so that the daylight-saving days, which
 * have 23 or 25 local hours, are covered. It also tests LocalZoneName against a fake tree of zone
 * files built in a temporary directory. Most cases are tables run under SCOPED_TRACE, so each
 * failure names its case. Expected instants come from Berlin, and where the UTC offset matters
 * they are also given as Unix seconds.
 */
#include "utils/calendar.h"

#include <gtest/gtest.h>
#include "support/local_time.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "support/temp_dir.h"

namespace pulsevane::utils {
namespace {

using namespace std::chrono_literals;

// All cases run in a zone with daylight-saving time.
class CalendarTest : public ::testing::Test {
 protected:
  // ScopedEnv sets TZ and calls tzset for each test, then restores the old value afterwards.
  pulsevane::testing::ScopedEnv tz_{"TZ", "Europe/Berlin"};
};

// A wall-clock time in Europe/Berlin, checked against its Unix value where
// the offset matters.
Time Berlin(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return pulsevane::testing::LocalTime(y, mo, d, h, mi, s);
}

TEST_F(CalendarTest, DayStartAndEndAcrossDstDays) {
  struct Case {
    const char* name;
    Time t;
    std::int64_t start_unix, end_unix;
  };
  // The day lengths follow from the numbers: winter 1704927599 - 1704841200 = 86399 s, spring
  // 1711922399 - 1711839600 = 82799 s (23 h - 1 s), fall 1730069999 - 1729980000 = 89999 s (25 h -
  // 1 s). DayEnd is therefore the day's last whole second, not the next midnight.
  const std::vector<Case> cases{
      // Winter: +01:00.
      {"winter", Berlin(2024, 1, 10, 15, 30), 1704841200, 1704927599},
      // Spring forward on 31 March 2024: the day has 23 hours.
      {"spring forward", Berlin(2024, 3, 31, 12), 1711839600, 1711922399},
      // Fall back on 27 October 2024: the day has 25 hours.
      {"fall back", Berlin(2024, 10, 27, 2, 30), 1729980000, 1730069999},
      // The first instant of a day is its own start.
      {"midnight", FromUnix(1711839600), 1711839600, 1711922399},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnixSeconds(DayStart(c.t)), c.start_unix);
    EXPECT_EQ(UnixSeconds(DayEnd(c.t)), c.end_unix);
  }
  // DayEnd has no fractional second.
  const Time with_fraction = Berlin(2024, 1, 10, 15) + 123ms;
  // A zero remainder against one second shows that DayEnd of 15:00:00.123 drops the 123 ms.
  EXPECT_EQ(DayEnd(with_fraction).time_since_epoch() % 1s, 0s);
}

TEST_F(CalendarTest, MonthStart) {
  EXPECT_EQ(MonthStart(Berlin(2024, 4, 15, 9)), Berlin(2024, 4, 1));  // month begins in summer time
  // 1711922400 is 1711922399 + 1, the second after the spring-forward day ends, so April's first
  // instant already falls in summer time.
  EXPECT_EQ(UnixSeconds(MonthStart(Berlin(2024, 4, 15, 9))), 1711922400);
  EXPECT_EQ(MonthStart(Berlin(2024, 3, 31, 23)), Berlin(2024, 3, 1));  // from the spring-forward day
  // A time that is already the month's first instant maps to itself.
  EXPECT_EQ(MonthStart(Berlin(2025, 1, 1, 0)), Berlin(2025, 1, 1));
}

TEST_F(CalendarTest, WeekStart) {
  struct Case {
    const char* name;
    Time t;
    int first_day;
    Time want;
  };
  // first_day takes kMonday or kSunday; the result is local midnight of the week's first day, even
  // when the week crosses a year, a month or a daylight-saving change.
  const std::vector<Case> cases{
      {"Monday first, Sunday goes back six days", Berlin(2024, 3, 31, 10), kMonday, Berlin(2024, 3, 25)},
      {"Monday first, Monday is itself", Berlin(2024, 3, 25, 18), kMonday, Berlin(2024, 3, 25)},
      {"Monday first, Wednesday", Berlin(2024, 10, 30, 1), kMonday, Berlin(2024, 10, 28)},
      {"Sunday first, Sunday is itself", Berlin(2024, 3, 31, 10), kSunday, Berlin(2024, 3, 31)},
      {"Sunday first, Saturday across the year", Berlin(2021, 1, 2, 12), kSunday, Berlin(2020, 12, 27)},
      {"Monday first, across the fall-back day", Berlin(2024, 10, 29, 12), kMonday, Berlin(2024, 10, 28)},
      {"Sunday first, across a month", Berlin(2024, 6, 1, 0), kSunday, Berlin(2024, 5, 26)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WeekStart(c.t, c.first_day), c.want);
  }
}

TEST_F(CalendarTest, IsSameDate) {
  // The first and the last whole second of the 23-hour spring-forward day count as one date.
  EXPECT_TRUE(IsSameDate(Berlin(2024, 3, 31, 0), Berlin(2024, 3, 31, 23, 59, 59)));
  // The same month and day a year apart are different dates, so the year is compared too.
  EXPECT_FALSE(IsSameDate(Berlin(2024, 1, 10), Berlin(2025, 1, 10)));
  EXPECT_FALSE(IsSameDate(Berlin(2024, 1, 10, 23, 59, 59), Berlin(2024, 1, 11)));
}

struct Visit {
  Time day;
  Duration length;
};

// Records every callback visit, with the day's start and the length visited that day.
std::vector<Visit> Walk(Time start, Time end, std::size_t stop_after = 1000) {
  std::vector<Visit> out;
  DayRangeIter(start, end, [&](Time day, Duration length) {
    out.push_back({day, length});
    // Returning false on the stop_after-th visit ends the walk: with stop_after 2, exactly two
    // visits are recorded.
    return out.size() < stop_after;
  });
  return out;
}

TEST_F(CalendarTest, DayRangeIterVisitsEachDay) {
  const Time start = Berlin(2024, 1, 7);
  const Time end = Berlin(2024, 1, 10, 6, 30);
  const auto v = Walk(start, end);
  // Three full days, 7, 8 and 9 January, then 10 January up to 06:30.
  ASSERT_EQ(v.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(v[i].day, Berlin(2024, 1, 7 + i));
    // A full day's length is 86399 s, from midnight to its last whole second, which matches DayEnd
    // rather than 24 h.
    EXPECT_EQ(v[i].length, 86399s);
  }
  EXPECT_EQ(v[3].day, Berlin(2024, 1, 10));
  // The last, partial day runs right up to end, without the 1 s taken off full days.
  EXPECT_EQ(v[3].length, 6h + 30min);
}

TEST_F(CalendarTest, DayRangeIterOverDstChanges) {
  const auto spring = Walk(Berlin(2024, 3, 30), Berlin(2024, 4, 1, 12));
  ASSERT_EQ(spring.size(), 3u);
  EXPECT_EQ(spring[0].length, 86399s);
  EXPECT_EQ(spring[1].day, Berlin(2024, 3, 31));
  // 31 March has 23 hours, so its length is 23 h - 1 s; 1 April stops at the end time 12:00, which
  // gives 12 h.
  EXPECT_EQ(spring[1].length, 23h - 1s);
  EXPECT_EQ(spring[2].day, Berlin(2024, 4, 1));
  EXPECT_EQ(spring[2].length, 12h);

  const auto fall = Walk(Berlin(2024, 10, 27), Berlin(2024, 10, 28, 1));
  ASSERT_EQ(fall.size(), 2u);
  // 27 October has 25 hours; 28 October is still visited, because the end lies an hour into it.
  EXPECT_EQ(fall[0].length, 25h - 1s);
  EXPECT_EQ(fall[1].day, Berlin(2024, 10, 28));
}

TEST_F(CalendarTest, DayRangeIterEdges) {
  const Time t = Berlin(2024, 5, 5, 10);
  EXPECT_TRUE(Walk(t, t).empty());                 // start equal to end
  EXPECT_TRUE(Walk(t, t - 1h).empty());            // start after end
  EXPECT_TRUE(Walk(t, t + 500ms).empty());         // same whole second
  // A range from midnight to 10:00 on one day gives a single visit of exactly 10 h.
  const auto same_day = Walk(Berlin(2024, 5, 5), t);
  ASSERT_EQ(same_day.size(), 1u);
  EXPECT_EQ(same_day[0].length, 10h);
  // Across the year boundary, and stopping early.
  EXPECT_EQ(Walk(Berlin(2024, 12, 30), Berlin(2025, 1, 2, 1)).size(), 4u);
  // 30 and 31 December, 1 January and one hour of 2 January make four visits; stop_after 2 cuts
  // the walk to two.
  EXPECT_EQ(Walk(Berlin(2024, 12, 30), Berlin(2025, 1, 2, 1), 2).size(), 2u);
}

TEST_F(CalendarTest, FormatDate) {
  EXPECT_EQ(FormatDate(Berlin(2024, 3, 5, 23, 30)), "2024-03-05");
  // 23:00 UTC is midnight of 1 January at Berlin's +01:00, so the date is formatted in local time,
  // not UTC.
  EXPECT_EQ(FormatDate(FromUnix(1704063600)), "2024-01-01");  // 2023-12-31T23:00:00Z
}

// The zone's name is read as the C library reads the zone: TZ first (a name
// under the zone files, a path, or a rule), then /etc/localtime, a link into
// the zone files or a copy named by /etc/timezone.
TEST(LocalZoneNameTest, NamesTheZoneTheCLibraryUses) {
  namespace fs = std::filesystem;
  // Each fake zone file holds only the text TZif, and the cases below still pass, so the name is
  // found from paths and names.
  const pulsevane::testing::TempDir dir;
  const std::string zones = dir.Path() + "/zoneinfo";
  for (const char* file : {"Europe/Berlin", "posix/Asia/Tokyo", "UTC"}) {
    fs::create_directories(fs::path(zones + "/" + file).parent_path());
    std::ofstream(zones + "/" + file) << "TZif";
  }
  const std::string link = dir.Path() + "/localtime-link";
  fs::create_symlink(zones + "/Europe/Berlin", link);
  const std::string posix_link = dir.Path() + "/localtime-posix";
  // A relative link target is resolved against the link's own directory, so this link points at
  // zoneinfo/posix/Asia/Tokyo in the fake tree.
  fs::create_symlink("zoneinfo/posix/Asia/Tokyo", posix_link);
  const std::string copy = dir.Path() + "/localtime-copy";
  std::ofstream(copy) << "TZif";
  const std::string named = dir.Path() + "/timezone";
  // The trailing space and newline must be trimmed, since the expected name is America/New_York.
  std::ofstream(named) << "America/New_York \n";
  const std::string missing = dir.Path() + "/none";
  // A link whose target does not exist, used for the dangling-link case.
  fs::create_symlink(missing, dir.Path() + "/dangling");

  struct Case {
    const char* name;
    std::optional<std::string> tz;
    std::string localtime, timezone_file;
    std::string want;
  };
  // A nullopt tz means TZ is unset, so localtime and timezone_file decide. An empty TZ gives UTC,
  // while a POSIX rule, a name without a zone file, a name containing .. and a path to nothing
  // give the empty string.
  const std::vector<Case> cases{
      {"TZ names a zone file", "Europe/Berlin", link, named, "Europe/Berlin"},
      {"TZ with a colon", ":Europe/Berlin", missing, missing, "Europe/Berlin"},
      {"TZ names a posix/ variant", "posix/Asia/Tokyo", missing, missing, "Asia/Tokyo"},
      {"TZ is a path into the zone files", zones + "/Europe/Berlin", missing, missing, "Europe/Berlin"},
      {"TZ is empty: UTC", "", link, named, "UTC"},
      {"TZ is a POSIX rule", "CET-1CEST,M3.5.0,M10.5.0/3", link, named, ""},
      {"TZ names no zone file", "Mars/Olympus", link, named, ""},
      {"a name with dots in it", "Europe/../UTC", link, named, ""},
      {"a link to nothing: UTC", std::nullopt, dir.Path() + "/dangling", named, "UTC"},
      {"TZ is a path to nothing", missing, link, named, ""},
      {"localtime links into the zone files", std::nullopt, link, named, "Europe/Berlin"},
      {"a relative link to a posix/ variant", std::nullopt, posix_link, named, "Asia/Tokyo"},
      {"localtime is a copy, /etc/timezone names it", std::nullopt, copy, named, "America/New_York"},
      {"a copy and nothing that names it", std::nullopt, copy, missing, ""},
      {"no localtime at all: UTC", std::nullopt, missing, named, "UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // zoneinfo_dir points at the fake tree, so a TZ path into it counts as a zone name, and a
    // leading posix/ is dropped from the result.
    EXPECT_EQ(LocalZoneName({.tz = c.tz, .localtime = c.localtime, .timezone_file = c.timezone_file,
                             .zoneinfo_dir = zones}),
              c.want);
  }
}

}  // namespace
}  // namespace pulsevane::utils
