// What the report downloads cost.
//   build/release/bench/report_bench [directory]
// One year of history (10,000 outages on four networks, a monitoring session
// a day with gaps) in a fresh database under a temporary HOME, served by the
// real server and router on 127.0.0.1 (four event-loop threads, four for
// database and report work). Printed, over five downloads each: the time of
// GET /pdf and GET /csv for the whole year and the peak resident memory
// while one is built (above the resident size before it); then GET /stats
// latency idle and while PDFs are built one after the other. With a
// directory, the English and the German PDF and the archive are written
// there to be looked at.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/routes/http_server.h"
#include "api/routes/router.h"
#include "config/config.h"
#include "db/init.h"
#include "netmon/network_state.h"
#include "support/http_client.h"
#include "utils/calendar.h"

namespace pv = pulsevane;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::string State(int variant) {
  pv::netmon::NetworkState s;
  auto iface = std::make_shared<pv::netmon::InterfaceRecord>();
  iface->Index = 2 + variant;
  iface->MTU = 1500;
  iface->HardwareAddr = {0x3c, 0x22, 0xfb, 0x12, 0x34, static_cast<std::uint8_t>(variant)};
  iface->Flags = pv::netmon::FlagUp | pv::netmon::FlagBroadcast | pv::netmon::FlagMulticast | pv::netmon::FlagRunning;
  switch (variant) {
    case 0:
      iface->Name = "wlp2s0";
      s.IfaceType = pv::netmon::NITWiFi;
      s.SSID = "Home Network 5G";
      s.ISP = "Example Telecom";
      break;
    case 1:
      iface->Name = "wlp2s0";
      s.IfaceType = pv::netmon::NITWiFi;
      s.SSID = "Café Grünwald – Gäste";
      s.ISP = "Stadtwerke Netz GmbH & Co. KG, Region Süd";
      break;
    case 2:
      iface->Name = "enp0s31f6";
      s.IfaceType = pv::netmon::NITEthernet;
      s.ISP = "Example Telecom";
      break;
    default:
      iface->Name = "wg0";
      s.IfaceType = pv::netmon::NITVPN;
      s.VPNActive = true;
      break;
  }
  s.DefaultIface = iface;
  s.DefaultGateway = *pv::netmon::IP::Parse(variant == 3 ? "10.8.0.1" : "192.168.178.1");
  if (variant != 3) s.PublicIP = *pv::netmon::IP::Parse(variant == 1 ? "2001:db8:4711::17" : "203.0.113.42");
  return s.String();
}

void Seed(const std::string& path, std::int64_t now) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  std::mt19937_64 rng(7);
  const std::int64_t start = now - 365 * 86400;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO monitor_sessions(started_at, ended_at, end_reason) VALUES(?, ?, ?)", -1, &st,
                     nullptr);
  // A session a day, most of the day; every tenth day none (a trip).
  for (int day = 0; day < 365; ++day) {
    if (day % 10 == 9) continue;
    const std::int64_t s = start + std::int64_t{day} * 86400 + 600;
    const bool last = day == 364;
    sqlite3_bind_int64(st, 1, s);
    if (last) {
      sqlite3_bind_null(st, 2);
      sqlite3_bind_null(st, 3);
    } else {
      sqlite3_bind_int64(st, 2, s + 86400 - 1800);
      sqlite3_bind_text(st, 3, day % 3 == 0 ? "app_shutdown" : "sleep", -1, SQLITE_STATIC);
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
    std::int64_t day = static_cast<std::int64_t>(rng() % 365);
    if (day % 10 == 9) --day;
    const std::int64_t s = start + day * 86400 + 900 + static_cast<std::int64_t>(rng() % 80000);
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

}  // namespace

int main(int argc, char** argv) {
  const auto home = std::filesystem::temp_directory_path() / ("pulsevane-report-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  const std::string out_dir = argc > 1 ? argv[1] : "";

  pv::comm::Context ctx;
  auto q = pv::db::initializeQuery(ctx);
  if (!q) {
    std::fprintf(stderr, "report_bench: cannot create the database\n");
    return 1;
  }
  Seed((home / ".pulsevane/pulsevane.db").string(), pv::utils::UnixSeconds(pv::utils::Clock::now()));
  pv::config::CfgStore.Set(pv::config::defaultAppConfig());

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  asio::thread_pool blocking(4);
  auto conn_status = pv::comm::NewBroadcaster<pv::api::types::ConnState>();
  auto router = pv::api::routes::NewRouter(*q, pv::api::routes::FileTree(), conn_status, blocking.get_executor());
  pv::api::routes::HttpServer server(ioc, [router](pv::api::routes::Request& req, pv::api::routes::ResponseWriter& w) {
    return router->ServeHTTP(req, w);
  });
  if (!server.Listen("127.0.0.1", 0)) return 1;
  server.Serve([](const pv::utils::Error&) {});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
  const unsigned short port = server.Port();

  for (const char* path : {"/pdf", "/csv"}) {
    std::vector<double> ms;
    long peak = 0;
    std::size_t size = 0;
    for (int i = 0; i < 5; ++i) {
      const long before = StatusKiB("VmRSS:");
      ResetPeak();
      const auto t0 = Clock::now();
      auto r = pv::testing::Fetch(port, "GET", path);
      ms.push_back(Ms(Clock::now() - t0));
      peak = std::max(peak, StatusKiB("VmHWM:") - before);
      if (r.status != 200) std::fprintf(stderr, "report_bench: %s answered %d\n", path, r.status);
      size = r.body.size();
      if (i == 0 && !out_dir.empty()) {
        std::ofstream(out_dir + (path[1] == 'p' ? "/report_en.pdf" : "/archive.zip"), std::ios::binary) << r.body;
      }
    }
    std::printf("GET %s, one year, 10,000 outages: median %.0f ms, max %.0f ms, %.1f MB file, peak +%.1f MB resident\n",
                path, Percentile(ms, 0.5), Percentile(ms, 1.0), static_cast<double>(size) / 1e6,
                static_cast<double>(peak) / 1024.0);
  }
  if (!out_dir.empty()) {
    auto c = pv::config::defaultAppConfig();
    c.Language = "de";
    pv::config::CfgStore.Set(c);
    std::ofstream(out_dir + "/report_de.pdf", std::ios::binary) << pv::testing::Fetch(port, "GET", "/pdf").body;
    pv::config::CfgStore.Set(pv::config::defaultAppConfig());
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
  std::atomic<int> built{0};
  std::thread reports([&] {
    while (!stop) {
      pv::testing::Fetch(port, "GET", "/pdf");
      ++built;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first report is under way
  const auto busy = stats_latency(200);
  stop = true;
  reports.join();
  std::printf("GET /stats: idle p50 %.2f ms, p95 %.2f ms; while PDFs are built (%d built) p50 %.2f ms, p95 %.2f ms\n",
              Percentile(idle, 0.5), Percentile(idle, 0.95), built.load(), Percentile(busy, 0.5),
              Percentile(busy, 0.95));

  auto [sctx, cancel] = pv::comm::WithTimeout(pv::comm::Context::Background(), std::chrono::seconds(2));
  (void)server.Shutdown(sctx);
  work.reset();
  for (auto& t : threads) t.join();
  blocking.join();
  (void)(*q)->Close();
  std::filesystem::remove_all(home);
  return 0;
}
