// Reads and statistics over a realistic three-year database: about 1,100
// days, 10,000 outages and 3,000 monitoring sessions, generated into a
// temporary HOME on first use (history_fixture.h).
//   build/release/bench/db_bench
// Targets: a recent day <= 1 ms; the month's statistics including the reads
// <= 5 ms; a year read and clipped <= 50 ms.

#include <benchmark/benchmark.h>

#include <algorithm>

#include "history_fixture.h"
#include "stats/stats.h"

namespace pv = pulsevane;
using namespace std::chrono_literals;

namespace {

pv::bench::HistoryFixture& F() {
  static pv::bench::HistoryFixture f;
  return f;
}

void BmGetOutagesRecentDay(benchmark::State& state) {
  auto& f = F();
  const auto day = pv::utils::DayStart(f.now - 24h);
  std::size_t n = 0;
  for (auto _ : state) n = f.q->GetOutages({}, day, pv::utils::NextDayStart(day))->size();
  state.counters["outages"] = static_cast<double>(n);
}

void BmGetOutagesCurrentMonth(benchmark::State& state) {
  auto& f = F();
  std::size_t n = 0;
  for (auto _ : state) n = f.q->GetOutages({}, pv::utils::MonthStart(f.now), f.now)->size();
  state.counters["outages"] = static_cast<double>(n);
}

void BmGetOutagesYear(benchmark::State& state) {
  auto& f = F();
  std::size_t n = 0;
  for (auto _ : state) n = f.q->GetOutages({}, f.now - 365 * 24h, f.now)->size();
  state.counters["outages"] = static_cast<double>(n);
}

// What the statistics of the current day, week and month cost, reads
// included: outages and sessions from the earlier of week and month start.
void BmCalculateWithReads(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    const auto end = pv::utils::Clock::now();
    const auto from = std::min(pv::utils::WeekStart(end, 1), pv::utils::MonthStart(end));
    auto outages = f.q->GetOutages({}, from, end + 1s);
    auto sessions = f.q->GetMonitorSessions({}, from, end + 1s);
    auto s = pv::stats::Calculate(end, 1, *outages, *sessions);
    benchmark::DoNotOptimize(s);
  }
}

void BmCalculateOnly(benchmark::State& state) {
  auto& f = F();
  const auto end = pv::utils::Clock::now();
  const auto from = std::min(pv::utils::WeekStart(end, 1), pv::utils::MonthStart(end));
  auto outages = *f.q->GetOutages({}, from, end + 1s);
  auto sessions = *f.q->GetMonitorSessions({}, from, end + 1s);
  for (auto _ : state) {
    auto s = pv::stats::Calculate(end, 1, outages, sessions);
    benchmark::DoNotOptimize(s);
  }
}

}  // namespace

BENCHMARK(BmGetOutagesRecentDay)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BmGetOutagesCurrentMonth)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BmGetOutagesYear)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BmCalculateWithReads)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BmCalculateOnly)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  F();  // generate the database before anything is timed
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
