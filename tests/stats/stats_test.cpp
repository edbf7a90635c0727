#include "stats/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/temp_dir.h"

namespace pulsevane::stats {
namespace {

using namespace std::chrono_literals;
using utils::FromUnix;

// Wednesday 2024-03-13 00:00:00 in Europe/Berlin.
constexpr std::int64_t kToday = 1710284400;

class StatsTest : public ::testing::Test {
 protected:
  static Time At(int hour, int minute = 0) { return FromUnix(kToday) + std::chrono::hours(hour) + std::chrono::minutes(minute); }
  static Outage O(Time s, Time e) {
    Outage o;
    o.started_at = s;
    o.ended_at = e;
    return o;
  }
  static MonitorSession S(Time s, Time e) { return MonitorSession{s, e, ""}; }
  pulsevane::testing::ScopedEnv tz_{"TZ", "Europe/Berlin"};
};

TEST_F(StatsTest, ExamplesFromTheDay) {
  struct Case {
    const char* name;
    std::vector<Outage> outages;
    std::vector<MonitorSession> sessions;
    Time now;
    std::int64_t outages_count, down, active;
    OutageTime longest;
    const char* availability;
  };
  const Time open{};
  const std::vector<Case> cases{
      {"one session, one outage", {O(At(12), At(12, 10))}, {S(At(8), At(18))}, At(20), 1, 600, 36000,
       {At(12), 600}, "98.33%"},
      {"outage across a gap between sessions", {O(At(9, 50), At(10, 40))}, {S(At(6), At(10)), S(At(10, 30), At(14))},
       At(20), 1, 1200, 27000, {At(9, 50), 1200}, "95.55%"},
      {"overlapping sessions and outages counted once",
       {O(At(11, 30), At(11, 50)), O(At(11, 0), At(11, 40))},
       {S(At(8), At(12)), S(At(11), At(14))}, At(20), 2, 3000, 6 * 3600, {At(11), 2400}, nullptr},
      {"no sessions", {O(At(12), At(12, 10))}, {}, At(20), 1, 0, 0, {}, "0.00%"},
      {"open records run to now", {O(At(19), open)}, {S(At(18), open)}, At(19, 30), 1, 1800, 5400,
       {At(19), 1800}, "66.66%"},
      {"outage outside monitoring still counts", {O(At(3), At(4))}, {S(At(8), At(9))}, At(20), 1, 0, 3600, {},
       "100.00%"},
      {"less than one counted second", {O(At(12), At(12) + 900ms)}, {S(At(8), At(18))}, At(20), 1, 0, 36000, {},
       "100.00%"},
      {"equal outages: the first seen wins", {O(At(15), At(15, 5)), O(At(9), At(9, 5))}, {S(At(8), At(18))}, At(20),
       2, 600, 36000, {At(15), 300}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Stats s = CalculatePeriod(FromUnix(kToday), FromUnix(kToday) + 24h, c.outages, c.sessions, c.now);
    EXPECT_EQ(s.outages, c.outages_count);
    EXPECT_EQ(s.total_down_time_duration_sec, c.down);
    EXPECT_EQ(s.monitor_active_sec, c.active);
    EXPECT_EQ(s.longest_outage_time, c.longest);
    if (c.availability != nullptr) {
      EXPECT_EQ(s.availability.String(), c.availability);
    }
  }
}

TEST_F(StatsTest, PeriodNotYetBegun) {
  const Stats s = CalculatePeriod(At(20), At(23), {O(At(12), At(21))}, {S(At(8), At(22))}, At(20));
  EXPECT_EQ(s.outages, 0);
  EXPECT_EQ(s.monitor_active_sec, 0);
  EXPECT_EQ(s.availability.String(), "0.00%");
  EXPECT_EQ(MarshalJson(s),
            R"({"Outages":0,"TotalDownTimeDurationSec":0,"MonitorActiveSec":0,"PeriodSec":0,"Availability":"0.00%"})");
  EXPECT_EQ(s.WatchedPercent(), 0);
}

// Figures per network: monitored time where a network's span and a session
// overlap, and each outage's downtime split by the network it was spent on.
TEST_F(StatsTest, ByNetwork) {
  const std::vector<MonitorSession> sessions{S(At(8), At(18))};
  const std::vector<NetworkSpan> spans{
      {At(7), At(12), 0},   // Home, from before monitoring began
      {At(12), {}, 1},      // the café, still on
      {At(9), At(10), 2},   // overlaps Home: counts for Home, which began first
      {At(13), At(14), 7},  // an index beyond the networks given
  };
  const std::vector<Outage> outages{
      O(At(11, 50), At(12, 10)),  // across the switch
      O(At(14), At(14, 5)),
      O(At(19), At(19, 10)),  // after monitoring ended: nobody's
  };
  const auto f = CalculateByNetwork(FromUnix(kToday), FromUnix(kToday) + 24h, 3, spans, outages, sessions, At(20));
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].monitored_sec, 4 * 3600);
  EXPECT_EQ(f[0].outages, 1);
  EXPECT_EQ(f[0].down_sec, 600);
  EXPECT_EQ(f[0].availability.String(), "95.83%");
  EXPECT_EQ(f[1].monitored_sec, 6 * 3600);
  EXPECT_EQ(f[1].outages, 1);  // the first is Home's: it began there
  EXPECT_EQ(f[1].down_sec, 900);
  EXPECT_EQ(f[1].availability.String(), "95.83%");
  EXPECT_EQ(f[2], NetworkFigures{});
  // The monitored time of the networks adds up to the period's.
  const Stats day = CalculatePeriod(FromUnix(kToday), FromUnix(kToday) + 24h, outages, sessions, At(20));
  EXPECT_EQ(f[0].monitored_sec + f[1].monitored_sec, day.monitor_active_sec);
  EXPECT_EQ(f[0].down_sec + f[1].down_sec, day.total_down_time_duration_sec);

  // A period not yet begun, or one before every span.
  EXPECT_EQ(CalculateByNetwork(At(21), At(22), 3, spans, outages, sessions, At(20)), std::vector<NetworkFigures>(3));
  EXPECT_EQ(CalculateByNetwork(At(0), At(6), 3, spans, outages, sessions, At(20)), std::vector<NetworkFigures>(3));
}

TEST_F(StatsTest, AvailabilityText) {
  const std::pair<double, const char*> cases[] = {
      {99.996, "99.99%"}, {100, "100.00%"}, {0, "0.00%"}, {98.333333, "98.33%"}, {50.5, "50.50%"}, {12.349, "12.34%"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(ConnAvailability{v}.String(), want) << v;
}

TEST_F(StatsTest, CalculateDayWeekMonth) {
  // The week (Monday first) began on Monday the 11th; the month on the 1st.
  const std::vector<Outage> outages{O(At(10), At(10, 1)),                 // today
                                    O(At(10) - 24h, At(10, 2) - 24h),     // Tuesday
                                    O(At(10) - 5 * 24h, At(10, 3) - 5 * 24h)};  // last Friday
  const std::vector<MonitorSession> sessions{S(FromUnix(kToday) - 20 * 24h, At(12))};
  const auto s = Calculate(At(12), utils::kMonday, outages, sessions, At(12));
  EXPECT_EQ(s[kDay].outages, 1);
  EXPECT_EQ(s[kDay].total_down_time_duration_sec, 60);
  EXPECT_EQ(s[kDay].monitor_active_sec, 12 * 3600);
  // The period counts up to now; the session covered all of it.
  EXPECT_EQ(s[kDay].period_sec, 12 * 3600);
  EXPECT_EQ(s[kDay].WatchedPercent(), 100);
  EXPECT_EQ(s[kMonth].period_sec, (12 * 24 + 12) * 3600);
  EXPECT_EQ(s[kWeek].outages, 2);
  EXPECT_EQ(s[kWeek].total_down_time_duration_sec, 180);
  EXPECT_EQ(s[kMonth].outages, 3);
  EXPECT_EQ(s[kMonth].total_down_time_duration_sec, 360);
  EXPECT_EQ(s[kMonth].longest_outage_time, (OutageTime{At(10) - 5 * 24h, 180}));
  // Sunday first: the week began on Sunday the 10th, so Friday is out.
  EXPECT_EQ(Calculate(At(12), utils::kSunday, outages, sessions, At(12))[kWeek].outages, 2);

  EXPECT_EQ(
      MarshalJson(s[kMonth]),
      R"({"Outages":3,"TotalDownTimeDurationSec":360,"LongestDownTime":{"Tm":"2024-03-08T10:00:00+01:00","DurationSec":180},"MonitorActiveSec":1080000,"PeriodSec":1080000,"Availability":"99.96%"})");
}

TEST_F(StatsTest, Summary) {
  const auto s = CalculateSummary(At(0), At(0) + 24h, {O(At(12), At(12, 10))}, {S(At(8), At(18))}, At(0) + 48h);
  EXPECT_EQ(s.period_start, At(0));
  EXPECT_EQ(s.period_end, At(0) + 24h - 1s);
  EXPECT_EQ(s.stats.total_down_time_duration_sec, 600);
  EXPECT_EQ(s.stats.period_sec, 24 * 3600);
  EXPECT_EQ(ConnAvailability{s.stats.WatchedPercent()}.String(), "41.66%");
  // A period that reaches past now counts only up to now.
  EXPECT_EQ(CalculateSummary(At(0), At(0) + 24h, {}, {S(At(8), At(18))}, At(20)).stats.period_sec, 20 * 3600);
  const auto empty = CalculateSummary(At(5), At(5), {}, {}, At(20));
  EXPECT_EQ(empty.period_end, At(5));
}

// Records as far apart as a Time reaches (a stored start before 1677 reads
// as the earliest Time): lengths beyond what a duration holds are counted
// exactly, and parts of seconds still add up across intervals.
TEST_F(StatsTest, LengthsAcrossTheWholeSpanOfATime) {
  const Time lo = Time::min(), hi = Time::max();
  const Time zero = FromUnix(0);
  struct Case {
    const char* name;
    std::vector<Outage> outages;
    std::vector<MonitorSession> sessions;
    Time start, end;
    std::int64_t down, active;
  };
  const std::vector<Case> cases{
      // 2^64 - 1 ns: 18446744073.7 s.
      {"everything", {O(lo, hi)}, {S(lo, hi)}, lo, hi, 18'446'744'073, 18'446'744'073},
      {"open session from the earliest Time", {O(lo, zero)}, {S(lo, Time{})}, lo, zero + 100ms,
       9'223'372'036, 9'223'372'036},  // 9223372036.85 s + 0.1 s
      {"parts of seconds carry", {}, {S(zero + 1700ms, zero + 3200ms), S(zero + 5400ms, zero + 7000ms)}, lo, hi, 0,
       3},  // 1.5 s + 1.6 s
      {"before and after the epoch", {O(zero - 500ms, zero + 200ms)}, {S(zero - 900ms, zero + 900ms)}, lo, hi, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = CalculatePeriod(c.start, c.end, c.outages, c.sessions, hi);
    EXPECT_EQ(s.total_down_time_duration_sec, c.down);
    EXPECT_EQ(s.monitor_active_sec, c.active);
    EXPECT_EQ(s.longest_outage_time.duration_sec, c.down);
    EXPECT_GE(s.availability.value, 0);
    EXPECT_LE(s.availability.value, 100);
  }
  // A period ending within a second of the earliest Time ends there.
  EXPECT_EQ(CalculateSummary(lo, lo + 500ms, {}, {}, hi).period_end, lo);
  EXPECT_EQ(CalculateSummary(lo, lo + 1500ms, {}, {}, hi).period_end, lo + 500ms);
}

// The period's figures second by second, with records on whole seconds: a
// second is monitored when a session holds it, down when it is monitored
// and an outage holds it. Nothing is merged, clipped or swept, so this
// shares no step with the computation it checks.
Stats SecondBySecond(std::int64_t start, std::int64_t end, const std::vector<Outage>& outages,
                     const std::vector<MonitorSession>& sessions, std::int64_t now) {
  Stats st;
  const std::int64_t eff_end = std::min(end, now);
  auto until = [&](Time t) { return records::IsZero(t) ? eff_end : utils::UnixSeconds(t); };
  auto monitored = [&](std::int64_t t) {
    return std::any_of(sessions.begin(), sessions.end(), [&](const MonitorSession& s) {
      return utils::UnixSeconds(s.started_at) <= t && t < until(s.ended_at);
    });
  };
  std::int64_t down = 0;
  for (std::int64_t t = start; t < eff_end; ++t) {
    if (!monitored(t)) continue;
    ++st.monitor_active_sec;
    down += std::any_of(outages.begin(), outages.end(), [&](const Outage& o) {
      return utils::UnixSeconds(o.started_at) <= t && t < until(o.ended_at);
    });
  }
  st.total_down_time_duration_sec = down;
  for (const Outage& o : outages) {
    const std::int64_t from = std::max(start, utils::UnixSeconds(o.started_at)),
                       to = std::min(eff_end, until(o.ended_at));
    if (from >= to) continue;
    ++st.outages;
    std::int64_t secs = 0;
    std::int64_t first = 0;
    for (std::int64_t t = from; t < to; ++t) {
      if (!monitored(t)) continue;
      if (secs++ == 0) first = t;
    }
    if (st.longest_outage_time.duration_sec < secs) st.longest_outage_time = {FromUnix(first), secs};
  }
  return st;
}

// Random records against the second-by-second count: sessions that overlap
// or touch, open ones, records that cross the period's bounds, outages
// across the gaps between sessions, in any order, and a "now" inside the
// period now and then.
TEST_F(StatsTest, RandomRecordsAgreeWithACountBySecond) {
  enum class Order { kOldestFirst, kNewestFirst, kShuffled };
  struct Case {
    const char* name;
    int sessions, outages;
    std::int64_t longest_session, longest_outage;
    Order order;
  };
  const std::vector<Case> cases{
      {"few long sessions, many short outages", 4, 40, 900, 60, Order::kOldestFirst},
      {"many short sessions, long outages", 30, 12, 120, 700, Order::kNewestFirst},
      {"crowded, any order", 20, 40, 300, 300, Order::kShuffled},
      {"no sessions", 0, 10, 1, 300, Order::kShuffled},
      {"no outages", 10, 0, 300, 1, Order::kOldestFirst},
  };
  constexpr std::int64_t kStart = kToday, kEnd = kToday + 2000;
  std::mt19937_64 rng(20240313);
  auto pick = [&](std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - lo + 1));
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 150; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::vector<MonitorSession> sessions;
      for (int i = 0; i < c.sessions; ++i) {
        const std::int64_t s = pick(kStart - 200, kEnd + 100);
        const bool open = pick(0, 9) == 0;
        sessions.push_back(S(FromUnix(s), open ? Time{} : FromUnix(s + pick(1, c.longest_session))));
      }
      std::vector<Outage> outages;
      for (int i = 0; i < c.outages; ++i) {
        const std::int64_t s = pick(kStart - 300, kEnd + 100);
        const bool open = pick(0, 14) == 0;
        outages.push_back(O(FromUnix(s), open ? Time{} : FromUnix(s + pick(1, c.longest_outage))));
      }
      auto by_start = [](const Outage& a, const Outage& b) { return a.started_at < b.started_at; };
      if (c.order == Order::kOldestFirst) std::stable_sort(outages.begin(), outages.end(), by_start);
      if (c.order == Order::kNewestFirst) {
        std::stable_sort(outages.begin(), outages.end(), by_start);
        std::reverse(outages.begin(), outages.end());
      }
      const std::int64_t now = pick(0, 3) == 0 ? pick(kStart, kEnd) : kEnd + 5000;
      const Stats want = SecondBySecond(kStart, kEnd, outages, sessions, now);
      const Stats got = CalculatePeriod(FromUnix(kStart), FromUnix(kEnd), outages, sessions, FromUnix(now));
      EXPECT_EQ(got.outages, want.outages);
      EXPECT_EQ(got.total_down_time_duration_sec, want.total_down_time_duration_sec);
      EXPECT_EQ(got.monitor_active_sec, want.monitor_active_sec);
      EXPECT_EQ(got.longest_outage_time, want.longest_outage_time);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace pulsevane::stats
