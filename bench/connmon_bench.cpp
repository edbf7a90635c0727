// How fast an outage is noticed, and what one probe cycle costs.
//   build/release/bench/connmon_bench
// The connection monitor runs at its default intervals (5 s online, 2 s
// offline, 2 s per probe) against a probe server on 127.0.0.1; the diagnosis
// is the real one with every target on loopback (DNS and TCP targets on a
// refused loopback port, the captive-portal probe at the probe server, the
// gateway 127.0.0.1). Printed: the time from the server starting to fail
// (answering 503, or accepting and never answering) to the offline status
// being published, over a few trials each, and the CPU time of one probe
// cycle (monitor interval 0, answers 204). Nothing leaves the machine.

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "connmon/monitor.h"
#include "db/init.h"
#include "support/fake_http_server.h"

namespace pv = pulsevane;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Mode = pv::testing::FakeHttpServer::Mode;

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Harness {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  asio::thread_pool pool{2};
  std::vector<std::thread> threads;
  pv::testing::FakeHttpServer server;
  std::shared_ptr<pv::db::Query> q;
  std::shared_ptr<pv::comm::Broadcaster<pv::api::types::ConnState>> br =
      pv::comm::NewBroadcaster<pv::api::types::ConnState>();

  Harness() {
    q = *pv::db::initializeQuery(pv::comm::Context());
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~Harness() {
    work.reset();
    for (auto& t : threads) t.join();
    pool.join();
    (void)q->Close();
  }

  std::shared_ptr<pv::connmon::Diagnostics> LoopbackDiagnostics() {
    const std::string refused = "127.0.0.1:" + std::to_string(pv::testing::FakeHttpServer::RefusedPort());
    auto s = pv::connmon::Diagnostics::Defaults();
    s.hosts = {"localhost"};
    s.dnsServers = {refused};
    s.tcpServers = {refused, refused, refused};
    s.captivePortalAddrs = {server.URL()};
    s.defaultGateway = [] { return pv::utils::Result<pv::netmon::IP>(*pv::netmon::IP::Parse("127.0.0.1")); };
    return std::make_shared<pv::connmon::Diagnostics>(s);
  }

  // Runs the monitor until `body` returns; then stops it.
  template <class F>
  void WithMonitor(std::chrono::nanoseconds online_interval, F body) {
    auto [ctx, cancel] = pv::comm::WithCancel(pv::comm::Context::Background());
    auto m = pv::connmon::NewMonitor({pv::connmon::WithOnlineMonInterval(online_interval),
                                      pv::connmon::WithProbeURLs({server.URL()}),
                                      pv::connmon::WithDiagnoser(LoopbackDiagnostics())});
    auto done = asio::co_spawn(asio::make_strand(ioc), m->Start(ctx, q, br, pool.get_executor()), asio::use_future);
    body(*m);
    cancel();
    done.wait();
  }
};

// Waits up to `limit` for a status with state `want`.
bool WaitFor(pv::comm::Broadcaster<pv::api::types::ConnState>::Subscription& sub, int want,
             std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto v = sub->TryReceive(); v && v->State == want) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

void Detection(Harness& h, Mode failure, const char* name, int trials) {
  std::vector<double> seconds;
  std::mt19937 rng(7);
  for (int i = 0; i < trials; ++i) {
    h.server.SetMode(Mode::k204);
    h.WithMonitor(5s, [&](pv::connmon::ConnMonitor&) {
      auto sub = h.br->Subscribe(false);
      if (!WaitFor(sub, pv::api::types::StateOnline, 30s)) return;
      // The failure lands anywhere in the online interval.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5000));
      const auto t0 = std::chrono::steady_clock::now();
      h.server.SetMode(failure);
      if (WaitFor(sub, pv::api::types::StateOffline, 60s)) {
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
      h.br->Unsubscribe(sub);
    });
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%-34s trials %zu  min %.2f s  median %.2f s  max %.2f s\n", name, seconds.size(),
              seconds.empty() ? 0 : seconds.front(), seconds.empty() ? 0 : seconds[seconds.size() / 2],
              seconds.empty() ? 0 : seconds.back());
}

void CycleCost(Harness& h) {
  h.server.SetMode(Mode::k204);
  h.WithMonitor(0s, [&](pv::connmon::ConnMonitor&) {
    std::this_thread::sleep_for(500ms);  // settle online
    const int r0 = h.server.requests();
    const double c0 = CpuSeconds();
    std::this_thread::sleep_for(3s);
    const double cpu = CpuSeconds() - c0;
    const int cycles = h.server.requests() - r0;
    // The probe server runs in this process too; its share is included.
    std::printf("%-34s cycles %d  CPU per cycle %.1f us (monitor, probe and its server)\n", "probe cycle, interval 0",
                cycles, cycles > 0 ? cpu / cycles * 1e6 : 0.0);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int trials = argc > 1 ? std::atoi(argv[1]) : 3;
  const auto home = std::filesystem::temp_directory_path() / ("pulsevane-connmon-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  {
    Harness h;
    Detection(h, Mode::k503, "server failing fast (503)", trials);
    Detection(h, Mode::kSilent, "server silent (never answers)", trials);
    CycleCost(h);
  }
  std::filesystem::remove_all(home);
}
