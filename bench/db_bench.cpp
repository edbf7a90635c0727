// Reads and statistics over a realistic three-year database: about 1,100
// days, 10,000 outages and 3,000 monitoring sessions, generated into a
// temporary HOME on first use.
//   build/release/bench/db_bench
// Targets: a recent day <= 1 ms; the month's statistics including the reads
// <= 5 ms; a year read and clipped <= 50 ms.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "db/init.h"
#include "stats/stats.h"

namespace pv = pulsevane;
using namespace std::chrono_literals;

namespace {

constexpr int kDays = 1100;
constexpr int kOutages = 10000;
constexpr int kSessions = 3000;

const char* kNetworkState = R"({
  "DefaultIf": {
    "Index": 2,
    "MTU": 1500,
    "Name": "wlp2s0",
    "HardwareAddr": "3c:22:fb:12:34:56",
    "Flags": "up|broadcast|multicast|running"
  },
  "DefaultIfType": 1,
  "DefaultGW": "192.168.178.1",
  "WiFiName": "Home Network 5G",
  "VPN": false,
  "PublicIP": "203.0.113.42",
  "ISP": "Example Telecom"
})";

struct Fixture {
  std::filesystem::path home;
  std::shared_ptr<pv::db::Query> q;
  pv::utils::Time now;

  Fixture() {
    home = std::filesystem::temp_directory_path() / ("pulsevane-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    pv::comm::Context ctx;
    q = *pv::db::initializeQuery(ctx);
    now = pv::utils::Clock::now();
    Generate((home / ".pulsevane/pulsevane.db").string());
  }
  ~Fixture() {
    (void)q->Close();
    std::filesystem::remove_all(home);
  }

  // Sessions cover the three years with short gaps (sleep, restarts);
  // outages fall inside them, mostly short, a few long.
  void Generate(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    std::mt19937_64 rng(42);
    const std::int64_t end = pv::utils::UnixSeconds(now);
    const std::int64_t start = end - std::int64_t{kDays} * 86400;
    const std::int64_t span = (end - start) / kSessions;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO monitor_sessions(started_at, ended_at, end_reason) VALUES(?, ?, ?)", -1, &st,
                       nullptr);
    for (int i = 0; i < kSessions; ++i) {
      const std::int64_t s = start + i * span;
      const bool last = i == kSessions - 1;
      sqlite3_bind_int64(st, 1, s);
      if (last) {
        sqlite3_bind_null(st, 2);
        sqlite3_bind_null(st, 3);
      } else {
        sqlite3_bind_int64(st, 2, s + span - static_cast<std::int64_t>(rng() % 3600));
        sqlite3_bind_text(st, 3, i % 3 == 0 ? "app_shutdown" : "sleep", -1, SQLITE_STATIC);
      }
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db,
                       "INSERT INTO outages(started_at, ended_at, duration_seconds, end_reason, network_state, "
                       "diagnostics) VALUES(?, ?, ?, 'recovered', ?, ?)",
                       -1, &st, nullptr);
    std::vector<std::int64_t> starts;
    for (int i = 0; i < kOutages; ++i) starts.push_back(start + static_cast<std::int64_t>(rng() % (end - start)));
    std::sort(starts.begin(), starts.end());
    for (const auto s : starts) {
      const std::int64_t d = rng() % 20 == 0 ? 600 + rng() % 7200 : 4 + rng() % 120;
      sqlite3_bind_int64(st, 1, s);
      sqlite3_bind_int64(st, 2, std::min(s + d, end - 1));
      sqlite3_bind_int64(st, 3, std::min(s + d, end - 1) - s);
      sqlite3_bind_text(st, 4, kNetworkState, -1, SQLITE_STATIC);
      sqlite3_bind_int(st, 5, static_cast<int>(rng() % 8));
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (const char* extra = std::getenv("BENCH_SQL")) sqlite3_exec(db, extra, nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_GetOutages_RecentDay(benchmark::State& state) {
  auto& f = F();
  const auto day = pv::utils::DayStart(f.now - 24h);
  std::size_t n = 0;
  for (auto _ : state) n = f.q->GetOutages({}, day, pv::utils::NextDayStart(day))->size();
  state.counters["outages"] = static_cast<double>(n);
}

void BM_GetOutages_CurrentMonth(benchmark::State& state) {
  auto& f = F();
  std::size_t n = 0;
  for (auto _ : state) n = f.q->GetOutages({}, pv::utils::MonthStart(f.now), f.now)->size();
  state.counters["outages"] = static_cast<double>(n);
}

void BM_GetOutages_Year(benchmark::State& state) {
  auto& f = F();
  std::size_t n = 0;
  for (auto _ : state) n = f.q->GetOutages({}, f.now - 365 * 24h, f.now)->size();
  state.counters["outages"] = static_cast<double>(n);
}

// What the statistics of the current day, week and month cost, reads
// included: outages and sessions from the earlier of week and month start.
void BM_Calculate_WithReads(benchmark::State& state) {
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

void BM_Calculate_Only(benchmark::State& state) {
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

BENCHMARK(BM_GetOutages_RecentDay)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_GetOutages_CurrentMonth)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_GetOutages_Year)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_Calculate_WithReads)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_Calculate_Only)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  F();  // generate the database before anything is timed
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
