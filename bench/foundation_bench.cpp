// Cost of the hot paths every component leans on: formatting and writing a
// log record, and publishing on a broadcaster with many subscribers.
//   build/release/bench/foundation_bench

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "records/records.h"
#include "comm/broadcaster.h"
#include "utils/logger.h"

namespace pv = pulsevane;

static void BmFormatRecord(benchmark::State& state) {
  // The time is taken once, outside the loop, so reading the clock is not part of what is timed.
  const auto now = pv::utils::Clock::now();
  for (auto _ : state) {
    auto line = pv::utils::FormatRecord(now, pv::utils::Level::kInfo, "Failed to query outages.",
                                        {{"error", "database is locked"}, {"count", 3}});
    // DoNotOptimize keeps the formatted line from being discarded as unused.
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BmFormatRecord);

static void BmLogToFile(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "pulsevane-bench-log";
  std::filesystem::create_directories(dir);
  // The logger writes through a shared log file in a temporary directory, which is removed after
  // the loop.
  pv::utils::Logger log(pv::utils::SharedLogFile((dir / "bench.log").string()));
  for (auto _ : state) log.Info("Server started.", {{"address", "127.0.0.1:41234"}});
  std::filesystem::remove_all(dir);
}
// Runs once with one thread and once with four, each thread running this function.
BENCHMARK(BmLogToFile)->Threads(1)->Threads(4);

static void BmNotifyAll(benchmark::State& state) {
  auto b = pv::comm::NewBroadcaster<pv::records::ConnState>();
  std::vector<pv::comm::Broadcaster<pv::records::ConnState>::Subscription> subs;
  // One subscription per state.range(0), so 1 or 500 as set by Arg below.
  for (int i = 0; i < state.range(0); ++i) subs.push_back(b->Subscribe(false));
  pv::records::ConnState s{pv::records::kStateOnline, "203.0.113.9", "Example ISP", "Ethernet"};
  for (auto _ : state) {
    b->NotifyAll(s);
    // Each subscription is read once per publish, so the timing covers the receiving side as well.
    for (auto& q : subs) q->TryReceive();
  }
}
BENCHMARK(BmNotifyAll)->Arg(1)->Arg(500);

BENCHMARK_MAIN();
