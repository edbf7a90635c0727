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

// Monitoring on one network (an index the caller gives its networks) from
// started_at to ended_at (zero: still going on).
struct NetworkSpan {
  Time started_at{};
  Time ended_at{};
  std::size_t network = 0;
};

// One network's figures over a period.
struct NetworkFigures {
  std::int64_t monitored_sec = 0;  // monitored time spent on it
  std::int64_t outages = 0;        // outages that began on it (or, begun before, first reached it)
  std::int64_t down_sec = 0;       // the part of the downtime spent on it
  ConnAvailability availability;   // (monitored - down) / monitored; 0 when never monitored
  bool operator==(const NetworkFigures& o) const {
    return monitored_sec == o.monitored_sec && outages == o.outages && down_sec == o.down_sec &&
           availability.String() == o.availability.String();
  }
};

// The figures of each of `networks` networks over [start, end): time counts
// where a span of that network and a monitoring session overlap (spans that
// overlap each other count once, for the one that began first), and an
// outage is that network's for the part of it spent there.
std::vector<NetworkFigures> CalculateByNetwork(Time start, Time end, std::size_t networks,
                                               const std::vector<NetworkSpan>& spans,
                                               const std::vector<Outage>& outages,
                                               const std::vector<MonitorSession>& sessions, Time now);

// {"Outages":…,"TotalDownTimeDurationSec":…,["LongestDownTime":{"Tm":…,"DurationSec":…},]
//  "MonitorActiveSec":…,"PeriodSec":…,"Availability":"99.95%"}
void WriteJson(utils::json::Writer& w, const Stats& s);
std::string MarshalJson(const Stats& s);

}  // namespace pulsevane::stats
