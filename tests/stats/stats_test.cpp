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
constexpr std::int64_t kDay = 1710284400;

class StatsTest : public ::testing::Test {
 protected:
  static Time At(int hour, int minute = 0) { return FromUnix(kDay) + std::chrono::hours(hour) + std::chrono::minutes(minute); }
  static Outage O(Time s, Time e) {
    Outage o;
    o.StartedAt = s;
    o.EndedAt = e;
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
    const Stats s = calculatePeriod(FromUnix(kDay), FromUnix(kDay) + 24h, c.outages, c.sessions, c.now);
    EXPECT_EQ(s.Outages, c.outages_count);
    EXPECT_EQ(s.TotalDownTimeDurationSec, c.down);
    EXPECT_EQ(s.MonitorActiveSec, c.active);
    EXPECT_EQ(s.LongestOutageTime, c.longest);
    if (c.availability != nullptr) {
      EXPECT_EQ(s.Availability.String(), c.availability);
    }
  }
}

TEST_F(StatsTest, PeriodNotYetBegun) {
  const Stats s = calculatePeriod(At(20), At(23), {O(At(12), At(21))}, {S(At(8), At(22))}, At(20));
  EXPECT_EQ(s.Outages, 0);
  EXPECT_EQ(s.MonitorActiveSec, 0);
  EXPECT_EQ(s.Availability.String(), "0.00%");
  EXPECT_EQ(MarshalJSON(s), R"({"Outages":0,"TotalDownTimeDurationSec":0,"MonitorActiveSec":0,"Availability":"0.00%"})");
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
  const std::vector<MonitorSession> sessions{S(FromUnix(kDay) - 20 * 24h, At(12))};
  const auto s = Calculate(At(12), utils::Monday, outages, sessions, At(12));
  EXPECT_EQ(s[Day].Outages, 1);
  EXPECT_EQ(s[Day].TotalDownTimeDurationSec, 60);
  EXPECT_EQ(s[Day].MonitorActiveSec, 12 * 3600);
  EXPECT_EQ(s[Week].Outages, 2);
  EXPECT_EQ(s[Week].TotalDownTimeDurationSec, 180);
  EXPECT_EQ(s[Month].Outages, 3);
  EXPECT_EQ(s[Month].TotalDownTimeDurationSec, 360);
  EXPECT_EQ(s[Month].LongestOutageTime, (OutageTime{At(10) - 5 * 24h, 180}));
  // Sunday first: the week began on Sunday the 10th, so Friday is out.
  EXPECT_EQ(Calculate(At(12), utils::Sunday, outages, sessions, At(12))[Week].Outages, 2);

  EXPECT_EQ(MarshalJSON(s[Month]),
            R"({"Outages":3,"TotalDownTimeDurationSec":360,"LongestDownTime":{"Tm":"2024-03-08T10:00:00+01:00","DurationSec":180},"MonitorActiveSec":1080000,"Availability":"99.96%"})");
}

TEST_F(StatsTest, Summary) {
  const auto s = CalculateSummary(At(0), At(0) + 24h, {O(At(12), At(12, 10))}, {S(At(8), At(18))}, At(0) + 48h);
  EXPECT_EQ(s.PeriodStart, At(0));
  EXPECT_EQ(s.PeriodEnd, At(0) + 24h - 1s);
  EXPECT_EQ(s.stats.TotalDownTimeDurationSec, 600);
  const auto empty = CalculateSummary(At(5), At(5), {}, {}, At(20));
  EXPECT_EQ(empty.PeriodEnd, At(5));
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
    const auto s = calculatePeriod(c.start, c.end, c.outages, c.sessions, hi);
    EXPECT_EQ(s.TotalDownTimeDurationSec, c.down);
    EXPECT_EQ(s.MonitorActiveSec, c.active);
    EXPECT_EQ(s.LongestOutageTime.DurationSec, c.down);
    EXPECT_GE(s.Availability.value, 0);
    EXPECT_LE(s.Availability.value, 100);
  }
  // A period ending within a second of the earliest Time ends there.
  EXPECT_EQ(CalculateSummary(lo, lo + 500ms, {}, {}, hi).PeriodEnd, lo);
  EXPECT_EQ(CalculateSummary(lo, lo + 1500ms, {}, {}, hi).PeriodEnd, lo + 500ms);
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
      return utils::UnixSeconds(s.StartedAt) <= t && t < until(s.EndedAt);
    });
  };
  std::int64_t down = 0;
  for (std::int64_t t = start; t < eff_end; ++t) {
    if (!monitored(t)) continue;
    ++st.MonitorActiveSec;
    down += std::any_of(outages.begin(), outages.end(), [&](const Outage& o) {
      return utils::UnixSeconds(o.StartedAt) <= t && t < until(o.EndedAt);
    });
  }
  st.TotalDownTimeDurationSec = down;
  for (const Outage& o : outages) {
    const std::int64_t from = std::max(start, utils::UnixSeconds(o.StartedAt)), to = std::min(eff_end, until(o.EndedAt));
    if (from >= to) continue;
    ++st.Outages;
    std::int64_t secs = 0;
    std::int64_t first = 0;
    for (std::int64_t t = from; t < to; ++t) {
      if (!monitored(t)) continue;
      if (secs++ == 0) first = t;
    }
    if (st.LongestOutageTime.DurationSec < secs) st.LongestOutageTime = {FromUnix(first), secs};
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
  constexpr std::int64_t kStart = kDay, kEnd = kDay + 2000;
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
      auto by_start = [](const Outage& a, const Outage& b) { return a.StartedAt < b.StartedAt; };
      if (c.order == Order::kOldestFirst) std::stable_sort(outages.begin(), outages.end(), by_start);
      if (c.order == Order::kNewestFirst) {
        std::stable_sort(outages.begin(), outages.end(), by_start);
        std::reverse(outages.begin(), outages.end());
      }
      const std::int64_t now = pick(0, 3) == 0 ? pick(kStart, kEnd) : kEnd + 5000;
      const Stats want = SecondBySecond(kStart, kEnd, outages, sessions, now);
      const Stats got = calculatePeriod(FromUnix(kStart), FromUnix(kEnd), outages, sessions, FromUnix(now));
      EXPECT_EQ(got.Outages, want.Outages);
      EXPECT_EQ(got.TotalDownTimeDurationSec, want.TotalDownTimeDurationSec);
      EXPECT_EQ(got.MonitorActiveSec, want.MonitorActiveSec);
      EXPECT_EQ(got.LongestOutageTime, want.LongestOutageTime);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace pulsevane::stats
