// How fast an outage is noticed, and what one probe cycle costs.
//   build/release/bench/connmon_bench [trials]
// The connection monitor runs at its default intervals (5 s online, 2 s
// offline, 2 s per probe) against a probe server on 127.0.0.1; the diagnosis
// is the real one with every target on loopback (DNS and TCP targets on a
// refused loopback port, the captive-portal probe at the probe server, the
// gateway 127.0.0.1). Printed: the time from the server starting to fail
// (answering 503, or accepting and never answering) to the offline status
// being published, over a few trials each, and the CPU time of one probe
// cycle (monitor interval 0, answers 204).
//
// Then the same loss (503) with a diagnosis that looks names up through the
// system resolver and asks a DNS server directly, side by side: once with a
// resolver that refuses at once, once with one that never answers (a
// BlackholeDns). For that the benchmark re-executes itself in a private
// network and mount namespace whose /etc/resolv.conf names 127.0.0.53
// (root; without it those figures are skipped). Besides the time to the
// offline status it prints the largest gap between probes from the loss to
// that status, which no lookup may hold up. Last, the thread count of the
// whole program, idle a few seconds after its server started, in a private
// network namespace of its own. Nothing leaves the machine.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "connmon/monitor.h"
#include "db/init.h"
#include "support/blackhole_dns.h"
#include "support/dns_netns.h"
#include "support/fake_http_server.h"

namespace pv = pulsevane;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Mode = pv::testing::FakeHttpServer::Mode;

extern char** environ;

namespace {

// Set in the copy of this program that runs in the resolver namespace.
constexpr const char* kNamespaceEnv = "PULSEVANE_CONNMON_BENCH_NS";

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
  std::shared_ptr<pv::comm::Broadcaster<pv::records::ConnState>> br =
      pv::comm::NewBroadcaster<pv::records::ConnState>();

  Harness() {
    q = *pv::db::InitializeQuery(pv::comm::Context());
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~Harness() {
    work.reset();
    for (auto& t : threads) t.join();
    pool.join();
    (void)q->Close();
  }

  pv::connmon::Diagnostics::Settings LoopbackSettings() {
    const std::string refused = "127.0.0.1:" + std::to_string(pv::testing::FakeHttpServer::RefusedPort());
    auto s = pv::connmon::Diagnostics::Defaults();
    s.hosts = {"localhost"};
    s.dns_servers = {refused};
    s.tcp_servers = {refused, refused, refused};
    s.captive_portal_addrs = {server.Url()};
    s.default_gateway = [] { return pv::utils::Result<pv::netmon::IP>(*pv::netmon::IP::Parse("127.0.0.1")); };
    return s;
  }

  std::shared_ptr<pv::connmon::Diagnostics> LoopbackDiagnostics() {
    return std::make_shared<pv::connmon::Diagnostics>(LoopbackSettings());
  }

  // The loopback diagnosis, except that it looks names up: the system
  // resolver and the DNS server it asks directly are both 127.0.0.53 (only
  // ever run in the resolver namespace, where that is the test's), and the
  // captive-portal probe is addressed by name.
  std::shared_ptr<pv::connmon::Diagnostics> ResolvingDiagnostics() {
    auto s = LoopbackSettings();
    s.hosts = {"dns-check.pulsevane.test"};
    s.dns_servers = {"127.0.0.53:53"};
    s.captive_portal_addrs = {"http://portal.pulsevane.test/generate_204"};
    return std::make_shared<pv::connmon::Diagnostics>(s);
  }

  // Runs the monitor until `body` returns; then stops it.
  template <class F>
  void WithMonitor(std::chrono::nanoseconds online_interval, std::shared_ptr<pv::connmon::Diagnostics> diag, F body) {
    auto [ctx, cancel] = pv::comm::WithCancel(pv::comm::Context::Background());
    auto m = pv::connmon::NewMonitor({pv::connmon::WithOnlineMonInterval(online_interval),
                                      pv::connmon::WithProbeUrls({server.Url()}),
                                      pv::connmon::WithDiagnoser(std::move(diag))});
    auto done = asio::co_spawn(asio::make_strand(ioc), m->Start(ctx, q, br, pool.get_executor()), asio::use_future);
    body(*m);
    cancel();
    done.wait();
  }
};

// Waits up to `limit` for a status with state `want`. Meanwhile, with a
// server, watches its requests: the largest gap from its first request
// after the call to the status (between two requests, or from the last
// request to the status) goes to *largest_gap.
bool WaitFor(pv::comm::Broadcaster<pv::records::ConnState>::Subscription& sub, int want,
             std::chrono::seconds limit, const pv::testing::FakeHttpServer* server = nullptr,
             double* largest_gap = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int seen = server != nullptr ? server->Requests() : 0;
  std::optional<std::chrono::steady_clock::time_point> last;
  auto gap_to = [&](std::chrono::steady_clock::time_point t) {
    if (largest_gap != nullptr && last) {
      *largest_gap = std::max(*largest_gap, std::chrono::duration<double>(t - *last).count());
    }
  };
  while (std::chrono::steady_clock::now() < deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (server != nullptr) {
      if (const int n = server->Requests(); n != seen) {
        gap_to(now);
        last = now;
        seen = n;
      }
    }
    if (auto v = sub->TryReceive(); v && v->state == want) {
      gap_to(now);
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

struct DetectionFigures {
  std::vector<double> seconds;  // loss to offline, sorted
  double largest_gap = 0;       // between probes, loss to offline, over all trials
  double Min() const { return seconds.empty() ? 0 : seconds.front(); }
  double Median() const { return seconds.empty() ? 0 : seconds[seconds.size() / 2]; }
  double Max() const { return seconds.empty() ? 0 : seconds.back(); }
};

template <class MakeDiag>
DetectionFigures Detection(Harness& h, Mode failure, int trials, MakeDiag make_diag) {
  DetectionFigures f;
  std::mt19937 rng(7);  // the same failure times for every series
  for (int i = 0; i < trials; ++i) {
    h.server.SetMode(Mode::k204);
    h.WithMonitor(5s, make_diag(), [&](pv::connmon::ConnMonitor&) {
      auto sub = h.br->Subscribe(false);
      if (!WaitFor(sub, pv::records::kStateOnline, 30s)) return;
      // The failure lands anywhere in the online interval.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5000));
      const auto t0 = std::chrono::steady_clock::now();
      h.server.SetMode(failure);
      double gap = 0;
      if (WaitFor(sub, pv::records::kStateOffline, 60s, &h.server, &gap)) {
        f.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        f.largest_gap = std::max(f.largest_gap, gap);
      }
      h.br->Unsubscribe(sub);
    });
  }
  std::sort(f.seconds.begin(), f.seconds.end());
  return f;
}

void PrintDetection(const char* name, const DetectionFigures& f) {
  std::printf("%-34s trials %zu  min %.2f s  median %.2f s  max %.2f s\n", name, f.seconds.size(), f.Min(), f.Median(),
              f.Max());
}

// A loss (503) with a diagnosis that looks names up, where DNS refuses and
// where it never answers.
void DnsComparison(Harness& h, int trials) {
  const auto refusing = Detection(h, Mode::k503, trials, [&] { return h.ResolvingDiagnostics(); });
  std::optional<pv::testing::BlackholeDns> dns;
  dns.emplace();
  if (!dns->Ok()) {
    std::printf("%-34s skipped: %s\n", "DNS not answering", dns->Error().c_str());
    return;
  }
  const auto silent = Detection(h, Mode::k503, trials, [&] { return h.ResolvingDiagnostics(); });
  const int questions = dns->Questions();
  dns.reset();

  auto range = [](const DetectionFigures& f) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f / %.2f / %.2f s", f.Min(), f.Median(), f.Max());
    return std::string(buf);
  };
  std::printf("\nloss (503) to offline, diagnosis looking names up:\n");
  std::printf("  %-32s %-26s %s\n", "", "DNS refusing", "DNS not answering");
  std::printf("  %-32s %-26zu %zu\n", "trials", refusing.seconds.size(), silent.seconds.size());
  std::printf("  %-32s %-26s %s\n", "min / median / max", range(refusing).c_str(), range(silent).c_str());
  std::printf("  %-32s %-26.2f %.2f\n", "largest probe gap (s)", refusing.largest_gap, silent.largest_gap);
  std::printf("  median difference %+.2f s (target: within 1 s); questions the silent resolver swallowed: %d\n",
              silent.Median() - refusing.Median(), questions);
}

void CycleCost(Harness& h) {
  h.server.SetMode(Mode::k204);
  h.WithMonitor(0s, h.LoopbackDiagnostics(), [&](pv::connmon::ConnMonitor&) {
    std::this_thread::sleep_for(500ms);  // settle online
    const int r0 = h.server.Requests();
    const double c0 = CpuSeconds();
    std::this_thread::sleep_for(3s);
    const double cpu = CpuSeconds() - c0;
    const int cycles = h.server.Requests() - r0;
    // The probe server runs in this process too; its share is included.
    std::printf("%-34s cycles %d  CPU per cycle %.1f us (monitor, probe and its server)\n", "probe cycle, interval 0",
                cycles, cycles > 0 ? cpu / cycles * 1e6 : 0.0);
  });
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs argv with the environment plus `extra`, output discarded; its pid or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> env = extra;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const std::string name = kv.substr(0, kv.find('=') + 1);
    if (std::none_of(extra.begin(), extra.end(), [&](const std::string& x) { return x.starts_with(name); })) {
      env.push_back(kv);
    }
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argp[0], &fa, nullptr, argp.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits up to `limit` for pid to end; kills it then.
void Reap(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// The whole program, default settings, in a fresh private network namespace
// with only loopback: its threads a few seconds after its server started.
void IdleThreads(const std::filesystem::path& base) {
  const auto home = base / "idle-home";
  std::filesystem::create_directories(home);
  const pid_t pid = Spawn({"unshare", "-n", "--", "sh", "-c", "ip link set lo up && exec \"$0\"", PULSEVANE_BINARY},
                          {"HOME=" + home.string()});
  if (pid < 0) {
    std::printf("%-34s skipped: cannot run unshare\n", "idle program threads");
    return;
  }
  const auto log = home / ".pulsevane" / "logs" / "pulsevane.log";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool started = false;
  while (!(started = ReadAll(log).find("Server started.") != std::string::npos) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  if (!started) {
    std::printf("%-34s skipped: no \"Server started.\" within 10 s\n", "idle program threads");
  } else {
    std::this_thread::sleep_for(3s);
    std::size_t threads = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++threads;
    }
    std::printf("%-34s %zu (3 s after \"Server started.\", default settings, no internet)\n", "idle program threads",
                threads);
  }
  ::kill(pid, SIGTERM);
  Reap(pid, 15s);
}

// Runs this benchmark again in the resolver namespace; its exit status, or
// none when the namespace cannot be made here.
std::optional<int> RerunInResolverNamespace(int argc, char** argv, const std::filesystem::path& dir) {
  if (std::system("unshare -n -m --propagation private true >/dev/null 2>&1") != 0) return std::nullopt;
  const auto resolv = dir / "resolv.conf";
  const auto nsswitch = dir / "nsswitch.conf";
  std::ofstream(resolv) << pv::testing::kBlackholeResolvConf;
  std::ofstream(nsswitch) << pv::testing::kHostsByDnsOnly;
  std::vector<std::string> self{std::filesystem::read_symlink("/proc/self/exe").string()};
  for (int i = 1; i < argc; ++i) self.emplace_back(argv[i]);
  const pid_t pid = [&] {
    std::vector<std::string> args = pv::testing::InResolverNamespace(resolv, nsswitch, self);
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    ::setenv(kNamespaceEnv, "1", 1);
    pid_t p = -1;
    if (posix_spawnp(&p, argp[0], nullptr, nullptr, argp.data(), environ) != 0) p = -1;
    ::unsetenv(kNamespaceEnv);
    return p;
  }();
  if (pid < 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 97) return std::nullopt;  // the set-up failed
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int trials = argc > 1 ? std::atoi(argv[1]) : 3;
  const auto home = std::filesystem::temp_directory_path() / ("pulsevane-connmon-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  const bool in_namespace = std::getenv(kNamespaceEnv) != nullptr;
  if (!in_namespace) {
    if (auto status = RerunInResolverNamespace(argc, argv, home)) {
      std::filesystem::remove_all(home);
      return *status;
    }
    std::printf("(no private network and mount namespace here: the DNS and whole-program figures are skipped)\n");
  }
  ::setenv("HOME", home.c_str(), 1);
  {
    Harness h;
    PrintDetection("server failing fast (503)", Detection(h, Mode::k503, trials, [&] { return h.LoopbackDiagnostics(); }));
    PrintDetection("server silent (never answers)",
                   Detection(h, Mode::kSilent, trials, [&] { return h.LoopbackDiagnostics(); }));
    CycleCost(h);
    if (in_namespace) DnsComparison(h, trials);
  }
  if (in_namespace) IdleThreads(home);
  std::filesystem::remove_all(home);
}
