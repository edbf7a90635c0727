#include "stats/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <span>

namespace pulsevane::stats {
namespace {

struct Interval {
  Time start;
  Time end;
};

// The part of [rs, re] inside [ps, pe]; it counts when start < end.
Interval clipInterval(Time rs, Time re, Time ps, Time pe) { return {rs < ps ? ps : rs, re > pe ? pe : re}; }

bool Counts(const Interval& i) { return i.start < i.end; }

// Sorted by start; overlapping or touching intervals become one.
std::vector<Interval> mergeIntervals(std::vector<Interval> in) {
  std::vector<Interval> out;
  if (in.empty()) return out;
  std::sort(in.begin(), in.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
  for (const auto& i : in) {
    if (out.empty() || i.start > out.back().end) {
      out.push_back(i);
    } else if (i.end > out.back().end) {
      out.back().end = i.end;
    }
  }
  return out;
}

std::vector<Interval> sessionIntervals(Time start, Time end, const std::vector<MonitorSession>& sessions) {
  std::vector<Interval> kept;
  for (const auto& s : sessions) {
    const Time s_end = records::IsZero(s.EndedAt) ? end : s.EndedAt;
    const Interval c = clipInterval(s.StartedAt, s_end, start, end);
    if (Counts(c)) kept.push_back(c);
  }
  return mergeIntervals(std::move(kept));
}

Interval outageInterval(Time start, Time end, const Outage& o) {
  const Time o_end = records::IsZero(o.EndedAt) ? end : o.EndedAt;
  return clipInterval(o.StartedAt, o_end, start, end);
}

// For each outage, the first of the (sorted, merged) sessions that ends
// after the outage starts: where its parts begin. The outages are visited
// in the order of their starts, so the cursor into the sessions only moves
// forward, one pass over both lists. Records come in the order of their
// starts, newest or oldest first; any other order is sorted first.
std::vector<std::size_t> firstSessions(const std::vector<Interval>& outages, const std::vector<Interval>& sessions) {
  std::vector<std::size_t> order(outages.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto earlier = [&](std::size_t a, std::size_t b) { return outages[a].start < outages[b].start; };
  auto later = [&](std::size_t a, std::size_t b) { return outages[b].start < outages[a].start; };
  if (std::is_sorted(order.begin(), order.end(), later)) {
    std::reverse(order.begin(), order.end());
  } else if (!std::is_sorted(order.begin(), order.end(), earlier)) {
    std::sort(order.begin(), order.end(), earlier);
  }
  std::vector<std::size_t> first(outages.size());
  std::size_t k = 0;
  for (const std::size_t i : order) {
    while (k < sessions.size() && !(sessions[k].end > outages[i].start)) ++k;
    first[i] = k;
  }
  return first;
}

// Appends the parts of `outage` inside the (sorted, merged) sessions,
// earliest first, beginning with sessions[first] (see firstSessions). Every
// session it looks at gives a part: they end after the outage starts, and
// the walk stops at the first that begins at or after its end.
void intersectWithSessions(const Interval& outage, const std::vector<Interval>& sessions, std::size_t first,
                           std::vector<Interval>& parts) {
  for (std::size_t k = first; k < sessions.size() && sessions[k].start < outage.end; ++k) {
    const Interval c = clipInterval(outage.start, outage.end, sessions[k].start, sessions[k].end);
    if (Counts(c)) parts.push_back(c);
  }
}

// The whole seconds of the summed lengths of `intervals` (each start <= end),
// exact to the nanosecond. A Time spans about 584 years but its difference
// holds only 292: a record that reaches far back (a stored start before
// 1677 reads as the earliest Time) would overflow `end - start`. So each
// length is taken as whole seconds and a nanosecond remainder, both summed
// apart and joined at the end.
std::int64_t WholeSeconds(std::span<const Interval> intervals) {
  constexpr std::int64_t kNanos = 1'000'000'000;
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
  for (const auto& i : intervals) {
    const std::int64_t s = i.start.time_since_epoch().count(), e = i.end.time_since_epoch().count();
    secs += e / kNanos - s / kNanos;
    nanos += e % kNanos - s % kNanos;
    // Keep the remainder small, whatever the number of intervals.
    secs += nanos / kNanos;
    nanos %= kNanos;
  }
  // The total is not negative; a negative remainder borrows a second.
  if (nanos < 0) --secs;
  return secs;
}

void setAvailability(Stats& s, std::int64_t downtime) {
  if (s.MonitorActiveSec > 0) {
    downtime = std::clamp<std::int64_t>(downtime, 0, s.MonitorActiveSec);
    s.Availability.value = static_cast<double>(s.MonitorActiveSec - downtime) /
                           static_cast<double>(s.MonitorActiveSec) * 100;
  } else {
    s.Availability.value = 0;
  }
}

}  // namespace

std::string ConnAvailability::String() const {
  const double cut = std::trunc(value * 100) / 100;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f%%", cut);
  return buf;
}

Stats calculatePeriod(Time start, Time end, const std::vector<Outage>& outages,
                      const std::vector<MonitorSession>& sessions, Time now) {
  Stats st;
  const Time eff_end = end > now ? now : end;
  if (!(start < eff_end)) return st;

  const auto monitored = sessionIntervals(start, eff_end, sessions);
  std::vector<Interval> counted;
  counted.reserve(outages.size());
  for (const auto& o : outages) {
    const Interval oi = outageInterval(start, eff_end, o);
    if (Counts(oi)) counted.push_back(oi);
  }
  st.Outages = static_cast<std::int64_t>(counted.size());
  const auto first = firstSessions(counted, monitored);
  std::vector<Interval> down;
  down.reserve(counted.size());
  for (std::size_t i = 0; i < counted.size(); ++i) {
    const std::size_t from = down.size();
    intersectWithSessions(counted[i], monitored, first[i], down);
    if (down.size() == from) continue;
    const std::int64_t secs = WholeSeconds(std::span<const Interval>(down).subspan(from));
    if (st.LongestOutageTime.DurationSec < secs) st.LongestOutageTime = {down[from].start, secs};
  }
  st.TotalDownTimeDurationSec = WholeSeconds(mergeIntervals(std::move(down)));
  st.MonitorActiveSec = WholeSeconds(monitored);
  setAvailability(st, st.TotalDownTimeDurationSec);
  return st;
}

std::array<Stats, Periods> Calculate(Time end, int first_day, const std::vector<Outage>& outages,
                                     const std::vector<MonitorSession>& sessions, Time now) {
  std::array<Stats, Periods> out;
  out[Day] = calculatePeriod(utils::DayStart(end), end, outages, sessions, now);
  out[Week] = calculatePeriod(utils::WeekStart(end, first_day), end, outages, sessions, now);
  out[Month] = calculatePeriod(utils::MonthStart(end), end, outages, sessions, now);
  return out;
}

SummaryStats CalculateSummary(Time start, Time end, const std::vector<Outage>& outages,
                              const std::vector<MonitorSession>& sessions, Time now) {
  SummaryStats s;
  s.PeriodStart = start;
  // An end within a second of the earliest Time stays there.
  s.PeriodEnd = !(start < end) ? end : end >= Time::min() + std::chrono::seconds(1) ? end - std::chrono::seconds(1)
                                                                                   : Time::min();
  s.stats = calculatePeriod(start, end, outages, sessions, now);
  return s;
}

void WriteJSON(utils::json::Writer& w, const Stats& s) {
  w.BeginObject();
  w.Key("Outages").Int(s.Outages);
  w.Key("TotalDownTimeDurationSec").Int(s.TotalDownTimeDurationSec);
  if (!s.LongestOutageTime.IsZero()) {
    w.Key("LongestDownTime").BeginObject();
    w.Key("Tm").String(utils::FormatRFC3339(s.LongestOutageTime.Tm));
    w.Key("DurationSec").Int(s.LongestOutageTime.DurationSec);
    w.EndObject();
  }
  w.Key("MonitorActiveSec").Int(s.MonitorActiveSec);
  w.Key("Availability").String(s.Availability.String());
  w.EndObject();
}

std::string MarshalJSON(const Stats& s) {
  utils::json::Writer w;
  WriteJSON(w, s);
  return w.Take();
}

}  // namespace pulsevane::stats
