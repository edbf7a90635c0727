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
Interval ClipInterval(Time rs, Time re, Time ps, Time pe) { return {rs < ps ? ps : rs, re > pe ? pe : re}; }

bool Counts(const Interval& i) { return i.start < i.end; }

// Sorted by start; overlapping or touching intervals become one.
std::vector<Interval> MergeIntervals(std::vector<Interval> in) {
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

std::vector<Interval> SessionIntervals(Time start, Time end, const std::vector<MonitorSession>& sessions) {
  std::vector<Interval> kept;
  for (const auto& s : sessions) {
    const Time s_end = records::IsZero(s.ended_at) ? end : s.ended_at;
    const Interval c = ClipInterval(s.started_at, s_end, start, end);
    if (Counts(c)) kept.push_back(c);
  }
  return MergeIntervals(std::move(kept));
}

Interval OutageInterval(Time start, Time end, const Outage& o) {
  const Time o_end = records::IsZero(o.ended_at) ? end : o.ended_at;
  return ClipInterval(o.started_at, o_end, start, end);
}

// For each outage, the first of the (sorted, merged) sessions that ends
// after the outage starts: where its parts begin. The outages are visited
// in the order of their starts, so the cursor into the sessions only moves
// forward, one pass over both lists. Records come in the order of their
// starts, newest or oldest first; any other order is sorted first.
std::vector<std::size_t> FirstSessions(const std::vector<Interval>& outages, const std::vector<Interval>& sessions) {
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
// earliest first, beginning with sessions[first] (see FirstSessions). Every
// session it looks at gives a part: they end after the outage starts, and
// the walk stops at the first that begins at or after its end.
void IntersectWithSessions(const Interval& outage, const std::vector<Interval>& sessions, std::size_t first,
                           std::vector<Interval>& parts) {
  for (std::size_t k = first; k < sessions.size() && sessions[k].start < outage.end; ++k) {
    const Interval c = ClipInterval(outage.start, outage.end, sessions[k].start, sessions[k].end);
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

void SetAvailability(Stats& s, std::int64_t downtime) {
  if (s.monitor_active_sec > 0) {
    downtime = std::clamp<std::int64_t>(downtime, 0, s.monitor_active_sec);
    s.availability.value =
        static_cast<double>(s.monitor_active_sec - downtime) / static_cast<double>(s.monitor_active_sec) * 100;
  } else {
    s.availability.value = 0;
  }
}

}  // namespace

std::string ConnAvailability::String() const {
  const double cut = std::trunc(value * 100) / 100;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f%%", cut);
  return buf;
}

double Stats::WatchedPercent() const {
  if (period_sec <= 0) return 0;
  return std::clamp(static_cast<double>(monitor_active_sec) / static_cast<double>(period_sec) * 100, 0.0, 100.0);
}

Stats CalculatePeriod(Time start, Time end, const std::vector<Outage>& outages,
                      const std::vector<MonitorSession>& sessions, Time now) {
  Stats st;
  const Time eff_end = end > now ? now : end;
  if (!(start < eff_end)) return st;
  st.period_sec = WholeSeconds(std::array{Interval{start, eff_end}});

  const auto monitored = SessionIntervals(start, eff_end, sessions);
  std::vector<Interval> counted;
  counted.reserve(outages.size());
  for (const auto& o : outages) {
    const Interval oi = OutageInterval(start, eff_end, o);
    if (Counts(oi)) counted.push_back(oi);
  }
  st.outages = static_cast<std::int64_t>(counted.size());
  const auto first = FirstSessions(counted, monitored);
  std::vector<Interval> down;
  down.reserve(counted.size());
  for (std::size_t i = 0; i < counted.size(); ++i) {
    const std::size_t from = down.size();
    IntersectWithSessions(counted[i], monitored, first[i], down);
    if (down.size() == from) continue;
    const std::int64_t secs = WholeSeconds(std::span<const Interval>(down).subspan(from));
    if (st.longest_outage_time.duration_sec < secs) st.longest_outage_time = {down[from].start, secs};
  }
  st.total_down_time_duration_sec = WholeSeconds(MergeIntervals(std::move(down)));
  st.monitor_active_sec = WholeSeconds(monitored);
  SetAvailability(st, st.total_down_time_duration_sec);
  return st;
}

std::array<Stats, kPeriods> Calculate(Time end, int first_day, const std::vector<Outage>& outages,
                                      const std::vector<MonitorSession>& sessions, Time now) {
  std::array<Stats, kPeriods> out;
  out[kDay] = CalculatePeriod(utils::DayStart(end), end, outages, sessions, now);
  out[kWeek] = CalculatePeriod(utils::WeekStart(end, first_day), end, outages, sessions, now);
  out[kMonth] = CalculatePeriod(utils::MonthStart(end), end, outages, sessions, now);
  return out;
}

SummaryStats CalculateSummary(Time start, Time end, const std::vector<Outage>& outages,
                              const std::vector<MonitorSession>& sessions, Time now) {
  SummaryStats s;
  s.period_start = start;
  // An end within a second of the earliest Time stays there.
  s.period_end = !(start < end)                                 ? end
                 : end >= Time::min() + std::chrono::seconds(1) ? end - std::chrono::seconds(1)
                                                                : Time::min();
  s.stats = CalculatePeriod(start, end, outages, sessions, now);
  return s;
}

std::vector<NetworkFigures> CalculateByNetwork(Time start, Time end, std::size_t networks,
                                               const std::vector<NetworkSpan>& spans,
                                               const std::vector<Outage>& outages,
                                               const std::vector<MonitorSession>& sessions, Time now) {
  std::vector<NetworkFigures> out(networks);
  const Time eff_end = end > now ? now : end;
  if (!(start < eff_end)) return out;
  const auto monitored = SessionIntervals(start, eff_end, sessions);

  // The monitored parts of the spans, by their starts, none overlapping.
  struct Piece {
    Interval at;
    std::size_t network;
  };
  std::vector<Piece> pieces;
  for (const auto& span : spans) {
    if (span.network >= networks) continue;
    const Interval c =
        ClipInterval(span.started_at, records::IsZero(span.ended_at) ? eff_end : span.ended_at, start, eff_end);
    if (!Counts(c)) continue;
    auto k = std::lower_bound(monitored.begin(), monitored.end(), c.start,
                              [](const Interval& m, Time t) { return !(m.end > t); });
    for (; k != monitored.end() && k->start < c.end; ++k) {
      const Interval part = ClipInterval(c.start, c.end, k->start, k->end);
      if (Counts(part)) pieces.push_back({part, span.network});
    }
  }
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece& a, const Piece& b) { return a.at.start < b.at.start; });
  std::vector<Piece> timeline;
  timeline.reserve(pieces.size());
  for (Piece p : pieces) {
    if (!timeline.empty() && p.at.start < timeline.back().at.end) p.at.start = timeline.back().at.end;
    if (Counts(p.at)) timeline.push_back(p);
  }

  std::vector<std::vector<Interval>> on(networks), down(networks);
  for (const Piece& p : timeline) on[p.network].push_back(p.at);
  for (const auto& o : outages) {
    const Interval oi = OutageInterval(start, eff_end, o);
    if (!Counts(oi)) continue;
    auto k = std::lower_bound(timeline.begin(), timeline.end(), oi.start,
                              [](const Piece& p, Time t) { return !(p.at.end > t); });
    bool counted = false;
    for (; k != timeline.end() && k->at.start < oi.end; ++k) {
      const Interval part = ClipInterval(oi.start, oi.end, k->at.start, k->at.end);
      if (!Counts(part)) continue;
      if (!counted) ++out[k->network].outages;
      counted = true;
      down[k->network].push_back(part);
    }
  }
  for (std::size_t n = 0; n < networks; ++n) {
    Stats st;
    st.monitor_active_sec = WholeSeconds(on[n]);
    const std::int64_t downtime = WholeSeconds(MergeIntervals(std::move(down[n])));
    SetAvailability(st, downtime);
    out[n].monitored_sec = st.monitor_active_sec;
    out[n].down_sec = std::min(downtime, st.monitor_active_sec);
    out[n].availability = st.availability;
  }
  return out;
}

void WriteJson(utils::json::Writer& w, const Stats& s) {
  w.BeginObject();
  w.Key("Outages").Int(s.outages);
  w.Key("TotalDownTimeDurationSec").Int(s.total_down_time_duration_sec);
  if (!s.longest_outage_time.IsZero()) {
    w.Key("LongestDownTime").BeginObject();
    w.Key("Tm").String(utils::FormatRfc3339(s.longest_outage_time.tm));
    w.Key("DurationSec").Int(s.longest_outage_time.duration_sec);
    w.EndObject();
  }
  w.Key("MonitorActiveSec").Int(s.monitor_active_sec);
  w.Key("PeriodSec").Int(s.period_sec);
  w.Key("Availability").String(s.availability.String());
  w.EndObject();
}

std::string MarshalJson(const Stats& s) {
  utils::json::Writer w;
  WriteJson(w, s);
  return w.Take();
}

}  // namespace pulsevane::stats
