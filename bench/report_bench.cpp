// What the report downloads cost, and what they cost the rest of the server.
//   build/release/bench/report_bench [--years=1|3] [directory]
// A history of one year (10,000 outages on four networks, a monitoring
// session a day with gaps) or of three years (10,000 outages, about 300
// monitoring sessions of several days each; the default) in a fresh
// database under a temporary HOME, served as the program serves it: the
// real server and router on 127.0.0.1, one event-loop thread, up to four
// for database work and the report lane's own two, the program's allocator
// settings. Printed, beside their targets:
//   - GET /pdf and GET /csv of everything, median of five, each with the
//     peak resident memory while it is built (above the size before it);
//   - GET /csv against `sqlite3 -csv` writing the same rows (all outages
//     and sessions), median of five and of nine runs, as a ratio (target
//     <= 1.5);
//   - GET /stats p95, idle and while four clients each ask for PDFs one
//     after the other, as a ratio (target <= 2.0);
//   - the process's peak resident memory while four PDFs are asked for at
//     once (target <= 128 MB).
// With a directory, the English and the German PDF and the archive are
// written there to be looked at.

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/routes/http_server.h"
#include "api/routes/router.h"
#include "comm/elastic_pool.h"
#include "config/config.h"
#include "db/init.h"
#include "netmon/network_state.h"
#include "platform/process.h"
#include "support/http_client.h"
#include "utils/calendar.h"

namespace pv = pulsevane;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::string State(int variant) {
  pv::netmon::NetworkState s;
  auto iface = std::make_shared<pv::netmon::InterfaceRecord>();
  iface->index = 2 + variant;
  iface->mtu = 1500;
  iface->hardware_addr = {0x3c, 0x22, 0xfb, 0x12, 0x34, static_cast<std::uint8_t>(variant)};
  iface->flags =
      pv::netmon::kFlagUp | pv::netmon::kFlagBroadcast | pv::netmon::kFlagMulticast | pv::netmon::kFlagRunning;
  switch (variant) {
    case 0:
      iface->name = "wlp2s0";
      s.iface_type = pv::netmon::kNitWiFi;
      s.ssid = "Home Network 5G";
      s.isp = "Example Telecom";
      break;
    case 1:
      iface->name = "wlp2s0";
      s.iface_type = pv::netmon::kNitWiFi;
      s.ssid = "Café Grünwald – Gäste";
      s.isp = "Stadtwerke Netz GmbH & Co. KG, Region Süd";
      break;
    case 2:
      iface->name = "enp0s31f6";
      s.iface_type = pv::netmon::kNitEthernet;
      s.isp = "Example Telecom";
      break;
    default:
      iface->name = "wg0";
      s.iface_type = pv::netmon::kNitVpn;
      s.vpn_active = true;
      break;
  }
  s.default_iface = iface;
  s.default_gateway = *pv::netmon::IP::Parse(variant == 3 ? "10.8.0.1" : "192.168.178.1");
  if (variant != 3) s.public_ip = *pv::netmon::IP::Parse(variant == 1 ? "2001:db8:4711::17" : "203.0.113.42");
  return s.String();
}

// The history the benchmark serves: `days` days up to now with `sessions`
// monitoring sessions spread evenly (each most of its share of the days,
// every tenth left out, a trip) and 10,000 outages inside them, mostly
// short, one in twenty long. The last session is open.
void Seed(const std::string& path, std::int64_t now, int days, int sessions) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  std::mt19937_64 rng(7);
  const std::int64_t start = now - std::int64_t{days} * 86400;
  const std::int64_t share = std::int64_t{days} * 86400 / sessions;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO monitor_sessions(started_at, ended_at, end_reason) VALUES(?, ?, ?)", -1, &st,
                     nullptr);
  for (int i = 0; i < sessions; ++i) {
    if (i % 10 == 9) continue;
    const std::int64_t s = start + i * share + 600;
    const bool last = i == sessions - 1;
    sqlite3_bind_int64(st, 1, s);
    if (last) {
      sqlite3_bind_null(st, 2);
      sqlite3_bind_null(st, 3);
    } else {
      sqlite3_bind_int64(st, 2, s + share - 1800);
      sqlite3_bind_text(st, 3, i % 3 == 0 ? "app_shutdown" : "sleep", -1, SQLITE_STATIC);
    }
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  const std::string states[] = {State(0), State(1), State(2), State(3)};
  sqlite3_prepare_v2(db,
                     "INSERT INTO outages(started_at, ended_at, duration_seconds, end_reason, network_state, "
                     "diagnostics) VALUES(?, ?, ?, ?, ?, ?)",
                     -1, &st, nullptr);
  for (int i = 0; i < 10000; ++i) {
    std::int64_t session = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(sessions - 1));
    if (session % 10 == 9) --session;
    const std::int64_t s = start + session * share + 900 + static_cast<std::int64_t>(rng() % (share - 3600 - 5000));
    const std::int64_t d = rng() % 20 == 0 ? 301 + static_cast<std::int64_t>(rng() % 3600)
                                            : 3 + static_cast<std::int64_t>(rng() % 120);
    sqlite3_bind_int64(st, 1, s);
    sqlite3_bind_int64(st, 2, s + d);
    sqlite3_bind_int64(st, 3, d);
    sqlite3_bind_text(st, 4, rng() % 7 == 0 ? "sleep" : "recovered", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, states[rng() % 4].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 6, static_cast<int>(rng() % 8));
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  }
  return 0;
}

// Makes VmHWM start again from the resident size now.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

// One GET on a connection of its own, waiting as long as the answer takes
// (a PDF that waits its turn in the report lane takes a few seconds).
pv::testing::HttpResponse Download(unsigned short port, const std::string& path) {
  pv::testing::Connection c(port);
  c.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  c.Closed(std::chrono::seconds(120));
  pv::testing::HttpResponse r;
  const std::string& raw = c.Received();
  const auto head = raw.find("\r\n\r\n");
  if (head == std::string::npos) return r;
  r.status = std::atoi(raw.c_str() + 9);
  r.body = raw.substr(head + 4);
  return r;
}

// Runs `sqlite3 -csv` on the database with `sql`, its output thrown away;
// the wall time it took.
double SqliteCsvMs(const std::string& db, const std::string& sql) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"sqlite3", "-csv", db.c_str(), sql.c_str(), nullptr};
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    std::fprintf(stderr, "report_bench: cannot run sqlite3\n");
    posix_spawn_file_actions_destroy(&actions);
    return 0;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = Ms(Clock::now() - t0);
  posix_spawn_file_actions_destroy(&actions);
  return ms;
}

const char* Verdict(bool met) { return met ? "met" : "NOT MET"; }

}  // namespace

int main(int argc, char** argv) {
  int years = 3;
  std::string out_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--years=1") {
      years = 1;
    } else if (arg == "--years=3") {
      years = 3;
    } else if (arg.starts_with("--")) {
      std::fprintf(stderr, "usage: report_bench [--years=1|3] [directory]\n");
      return 2;
    } else {
      out_dir = arg;
    }
  }
  // As the program does before anything else.
  pv::platform::TuneAllocator();
  const auto home = std::filesystem::temp_directory_path() / ("pulsevane-report-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);

  pv::comm::Context ctx;
  auto q = pv::db::InitializeQuery(ctx);
  if (!q) {
    std::fprintf(stderr, "report_bench: cannot create the database\n");
    return 1;
  }
  const std::string db_path = (home / ".pulsevane/pulsevane.db").string();
  const int days = years == 1 ? 365 : 1095;
  const int sessions = years == 1 ? 365 : 300;
  Seed(db_path, pv::utils::UnixSeconds(pv::utils::Clock::now()), days, sessions);
  pv::config::cfg_store.Set(pv::config::DefaultAppConfig());
  const std::string what = years == 1 ? "one year, 10,000 outages" : "three years, 10,000 outages";

  asio::io_context ioc{1};
  auto work = asio::make_work_guard(ioc);
  pv::comm::ElasticPool blocking({.max_threads = 4});
  pv::comm::ElasticPool reports({.max_threads = pv::api::routes::ReportLaneOptions{}.builds});
  auto conn_status = pv::comm::NewBroadcaster<pv::records::ConnState>();
  pv::api::routes::ReportLaneOptions lane;
  lane.executor = reports.GetExecutor();
  auto router = pv::api::routes::NewRouter(*q, pv::api::routes::FileTree(), conn_status, blocking.GetExecutor(),
                                           pv::comm::Context::Background(), lane);
  pv::api::routes::HttpServer server(ioc, [router](pv::api::routes::Request& req, pv::api::routes::ResponseWriter& w) {
    return router->ServeHttp(req, w);
  });
  if (!server.Listen("127.0.0.1", 0)) return 1;
  server.Serve([](const pv::utils::Error&) {});
  std::vector<std::thread> threads;
  threads.emplace_back([&] { ioc.run(); });
  const unsigned short port = server.Port();

  double csv_ms = 0;
  for (const char* path : {"/pdf", "/csv"}) {
    std::vector<double> ms;
    long peak = 0;
    std::size_t size = 0;
    for (int i = 0; i < 5; ++i) {
      const long before = StatusKiB("VmRSS:");
      ResetPeak();
      const auto t0 = Clock::now();
      auto r = Download(port, path);
      ms.push_back(Ms(Clock::now() - t0));
      peak = std::max(peak, StatusKiB("VmHWM:") - before);
      if (r.status != 200) std::fprintf(stderr, "report_bench: %s answered %d\n", path, r.status);
      size = r.body.size();
      if (i == 0 && !out_dir.empty()) {
        std::ofstream(out_dir + (path[1] == 'p' ? "/report_en.pdf" : "/archive.zip"), std::ios::binary) << r.body;
      }
    }
    if (path[1] == 'c') csv_ms = Median(ms);
    std::printf("GET %s, %s: median %.0f ms, max %.0f ms, %.1f MB file, peak +%.1f MB resident\n", path,
                what.c_str(), Median(ms), Percentile(ms, 1.0), static_cast<double>(size) / 1e6,
                static_cast<double>(peak) / 1024.0);
  }
  if (!out_dir.empty()) {
    auto c = pv::config::DefaultAppConfig();
    c.language = "de";
    pv::config::cfg_store.Set(c);
    std::ofstream(out_dir + "/report_de.pdf", std::ios::binary) << Download(port, "/pdf").body;
    pv::config::cfg_store.Set(pv::config::DefaultAppConfig());
  }

  // The same rows as the archive's reads, written by the SQLite shell.
  {
    std::vector<double> ms;
    for (int i = 0; i < 9; ++i) {
      ms.push_back(SqliteCsvMs(db_path,
                               "SELECT id, started_at, ended_at, duration_seconds, end_reason, network_state, "
                               "diagnostics FROM outages ORDER BY started_at DESC; "
                               "SELECT id, started_at, ended_at, end_reason FROM monitor_sessions "
                               "ORDER BY started_at DESC;"));
    }
    const double ratio = csv_ms / Median(ms);
    std::printf("GET /csv %.0f ms vs sqlite3 -csv of the same rows %.0f ms: %.2fx (target <= 1.5: %s)\n", csv_ms,
                Median(ms), ratio, Verdict(ratio <= 1.5));
  }

  auto stats_latency = [&](int n) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      pv::testing::Fetch(port, "GET", "/stats?firstweekday=mon");
      ms.push_back(Ms(Clock::now() - t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // spread over a few reports
    }
    return ms;
  };
  const auto idle = stats_latency(200);
  std::atomic<bool> stop{false};
  std::atomic<int> built{0}, refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        const int status = Download(port, "/pdf").status;
        ++(status == 200 ? built : refused);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first reports are under way
  const auto busy = stats_latency(200);
  stop = true;
  for (auto& t : clients) t.join();
  const double idle_p95 = Percentile(idle, 0.95), busy_p95 = Percentile(busy, 0.95);
  std::printf("GET /stats: idle p50 %.2f ms, p95 %.2f ms; with 4 clients asking for PDFs (%d built, %d refused) "
              "p50 %.2f ms, p95 %.2f ms: p95 %.2fx idle (target <= 2.0: %s)\n",
              Percentile(idle, 0.5), idle_p95, built.load(), refused.load(), Percentile(busy, 0.5), busy_p95,
              busy_p95 / idle_p95, Verdict(busy_p95 <= 2.0 * idle_p95));

  // Four PDFs asked for at once: the process's own peak, over three rounds.
  {
    long peak = 0;
    double longest = 0;
    for (int round = 0; round < 3; ++round) {
      pv::platform::ReleaseFreeMemory();
      ResetPeak();
      std::vector<std::thread> four;
      std::atomic<int> ok{0};
      const auto t0 = Clock::now();
      for (int i = 0; i < 4; ++i) {
        four.emplace_back([&] { ok += Download(port, "/pdf").status == 200; });
      }
      for (auto& t : four) t.join();
      longest = std::max(longest, Ms(Clock::now() - t0));
      peak = std::max(peak, StatusKiB("VmHWM:"));
      if (ok != 4) std::fprintf(stderr, "report_bench: %d of 4 PDFs answered 200\n", ok.load());
    }
    const double mb = static_cast<double>(peak) / 1024.0;
    std::printf("4 PDFs at once, %s: peak resident %.1f MB (target <= 128 MB: %s), all four in %.0f ms\n",
                what.c_str(), mb, Verdict(mb <= 128.0), longest);
  }

  auto [sctx, cancel] = pv::comm::WithTimeout(pv::comm::Context::Background(), std::chrono::seconds(2));
  (void)server.Shutdown(sctx);
  if (!server.Join()) {
    std::fprintf(stderr, "report_bench: server tasks did not end\n");
    std::_Exit(1);
  }
  work.reset();
  for (auto& t : threads) t.join();
  blocking.Join();
  reports.Join();
  (void)(*q)->Close();
  std::filesystem::remove_all(home);
  return 0;
}
