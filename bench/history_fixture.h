#pragma once
// A realistic three-year history for the benchmarks: about 1,100 days,
// 10,000 outages and 3,000 monitoring sessions, written into a fresh
// database under a temporary HOME. The database is opened the way the
// program opens it at start-up; the records go in with plain SQLite inserts.
// The environment variable BENCH_SQL, when set, is run on the database after
// the records are in (to try an index or a pragma without rebuilding).

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "comm/context.h"
#include "db/init.h"
#include "db/query.h"
#include "utils/calendar.h"

namespace pulsevane::bench {

inline constexpr int kDays = 1100;
inline constexpr int kOutages = 10000;
inline constexpr int kSessions = 3000;

inline constexpr const char* kNetworkState = R"({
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

// Sets HOME to a new temporary directory for the rest of the process, creates
// the database there and fills it; the destructor closes the database and
// removes the directory.
struct HistoryFixture {
  std::filesystem::path home;
  std::shared_ptr<db::Query> q;
  utils::Time now;

  HistoryFixture() {
    home = std::filesystem::temp_directory_path() / ("pulsevane-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    comm::Context ctx;
    q = *db::InitializeQuery(ctx);
    now = utils::Clock::now();
    Generate((home / ".pulsevane/pulsevane.db").string());
  }
  ~HistoryFixture() {
    (void)q->Close();
    if (std::getenv("PULSEVANE_BENCH_KEEP") == nullptr) std::filesystem::remove_all(home);
  }
  HistoryFixture(const HistoryFixture&) = delete;
  HistoryFixture& operator=(const HistoryFixture&) = delete;

  // Sessions cover the three years with short gaps (sleep, restarts);
  // outages fall inside them, mostly short, a few long.
  void Generate(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    std::mt19937_64 rng(42);
    const std::int64_t end = utils::UnixSeconds(now);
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

}  // namespace pulsevane::bench
