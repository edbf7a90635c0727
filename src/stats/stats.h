#pragma once
// Availability over a period, from outage and monitoring-session records.
// Downtime counts only inside monitoring sessions, so time when PulseVane
// was not running, or the computer slept, neither raises nor lowers
// availability. Pure: reads only the lists given and the current time.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "records/records.h"
#include "utils/calendar.h"
#include "utils/json.h"

namespace pulsevane::stats {

using records::MonitorSession;
using records::Outage;
using utils::Time;

// The longest outage of a period: the start of its first counted part and
// its counted seconds.
struct OutageTime {
  Time tm{};
  std::int64_t duration_sec = 0;
  bool IsZero() const { return tm == Time{} && duration_sec == 0; }
  bool operator==(const OutageTime&) const = default;
};

// A percentage from 0 to 100.
struct ConnAvailability {
  double value = 0;
  // Two decimals, cut (never rounded up), and "%": 99.996 → "99.99%".
  std::string String() const;
};

struct Stats {
  std::int64_t outages = 0;
  std::int64_t total_down_time_duration_sec = 0;
  OutageTime longest_outage_time;
  std::int64_t monitor_active_sec = 0;
  ConnAvailability availability;
  // The seconds of the period that have passed: its start to the earlier of
  // its end and now. Beside monitor_active_sec it tells how much of the
  // period was watched.
  std::int64_t period_sec = 0;
  // monitor_active_sec as a share of period_sec, from 0 to 100 (0 for a
  // period that has not begun).
  double WatchedPercent() const;
};

struct SummaryStats {
  Time period_start{};
  Time period_end{};  // inclusive: one second before the period's exclusive end
  Stats stats;
};

enum Period : int { kDay = 0, kWeek = 1, kMonth = 2, kPeriods = 3 };

// The day, week and month up to `end` (index by Period). first_day is the
// week's first weekday (Monday 1 or Sunday 0). `now` bounds open records and
// periods reaching into the future.
std::array<Stats, kPeriods> Calculate(Time end, int first_day, const std::vector<Outage>& outages,
                                      const std::vector<MonitorSession>& sessions, Time now = utils::Clock::now());

// The period [start, end).
SummaryStats CalculateSummary(Time start, Time end, const std::vector<Outage>& outages,
                              const std::vector<MonitorSession>& sessions, Time now = utils::Clock::now());

// One period [start, end).
Stats CalculatePeriod(Time start, Time end, const std::vector<Outage>& outages,
                      const std::vector<MonitorSession>& sessions, Time now);

// {"Outages":…,"TotalDownTimeDurationSec":…,["LongestDownTime":{"Tm":…,"DurationSec":…},]
//  "MonitorActiveSec":…,"PeriodSec":…,"Availability":"99.95%"}
void WriteJson(utils::json::Writer& w, const Stats& s);
std::string MarshalJson(const Stats& s);

}  // namespace pulsevane::stats
