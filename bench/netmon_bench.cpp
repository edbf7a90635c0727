// How quickly a change of the default route becomes a new network state,
// and what a burst of route notifications costs.
//   build/release/bench/netmon_bench [trials]
// Runs in a private network namespace of its own (it re-executes itself
// under `unshare -n`; root), with two veth links and a default route over
// the first. The network monitor is the real one (rtnetlink watcher, route
// and link reads; no public-address lookup). Printed:
//  - the time from a default-route change (written to a running `ip -batch`)
//    to the new state being published, over [trials] changes (default 50);
//  - for a burst of 1,000 route changes that leave the default route as it
//    was (a side route added and removed 500 times): the notifications the
//    watcher delivered, the states computed and the states published. The
//    kernel sends them over some tens of milliseconds and a computation takes
//    well under one, so the loop wakes many times; only a change is published;
//  - 1,000 notifications that arrive while one state is being computed: they
//    leave one signal pending, so they cost one more computation.
// Nothing leaves the machine.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netmon/network_monitor.h"

namespace pv = pulsevane;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Counts what the real watcher delivers.
class CountingWatcher final : public pv::platform::NetworkChangeWatcher {
 public:
  explicit CountingWatcher(std::atomic<long>& count)
      : inner_(pv::platform::NewNetworkChangeWatcher()), count_(count) {}
  int WatchNetworkChanges(const std::function<void()>& changed) override {
    return inner_->WatchNetworkChanges([&] {
      ++count_;
      changed();
      // The first delivery also hands out the monitor's entry point.
      std::lock_guard lock(entry_mu);
      if (!entry) entry = &changed;
    });
  }
  // Where notifications enter the monitor; valid while the watch runs.
  static inline std::mutex entry_mu;
  static inline const std::function<void()>* entry = nullptr;
  void StopNetworkChanges() override { inner_->StopNetworkChanges(); }

 private:
  std::unique_ptr<pv::platform::NetworkChangeWatcher> inner_;
  std::atomic<long>& count_;
};

// `ip -batch -` kept running, so that a change is one write away.
class IpBatch {
 public:
  IpBatch() {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execlp("ip", "ip", "-force", "-batch", "-", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    fd_ = fds[1];
  }
  ~IpBatch() {
    ::close(fd_);
    ::waitpid(pid_, nullptr, 0);
  }
  void Write(const std::string& lines) {
    std::size_t done = 0;
    while (done < lines.size()) {
      const auto n = ::write(fd_, lines.data() + done, lines.size() - done);
      if (n <= 0) std::exit(1);
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("PULSEVANE_BENCH_NETNS") == nullptr) {
    ::setenv("PULSEVANE_BENCH_NETNS", "1", 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<const char*> args{"unshare", "-n", "--", self.c_str()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("unshare", const_cast<char* const*>(args.data()));
    std::fprintf(stderr, "netmon_bench: needs a private network namespace (unshare -n, root)\n");
    return 1;
  }
  const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  if (Sh("ip link set lo up && ip link add name d0 type veth peer name p0 && "
         "ip link add name d1 type veth peer name p1 && ip addr add 10.0.0.2/24 dev d0 && "
         "ip addr add 10.0.1.2/24 dev d1 && ip link set p0 up && ip link set p1 up && ip link set d0 up && "
         "ip link set d1 up && ip route add default via 10.0.0.1 dev d0") != 0) {
    std::fprintf(stderr, "netmon_bench: could not set up the links\n");
    return 1;
  }

  std::atomic<long> notifications{0};
  pv::netmon::NetworkSystem system;
  // When armed, the next route read (inside a computation) delivers 1,000
  // notifications at once, as a burst that arrives while a state is computed.
  std::atomic<bool> armed{false};
  system.copy_route_state = [&armed](std::string_view key, pv::platform::RouteState& out) {
    if (armed.exchange(false)) {
      std::lock_guard lock(CountingWatcher::entry_mu);
      for (int i = 0; i < 1000; ++i) (*CountingWatcher::entry)();
    }
    return pv::platform::CopyRouteState(key, out);
  };
  system.new_watcher = [&notifications] { return std::make_unique<CountingWatcher>(notifications); };
  auto monitor = pv::netmon::New({pv::netmon::WithResolveExternalInfo(false), pv::netmon::WithNetworkSystem(system)});
  auto sub = monitor->Changes().Subscribe(false);

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  auto [ctx, cancel] = pv::comm::WithCancel(pv::comm::Context::Background());
  auto done = asio::co_spawn(asio::make_strand(ioc), monitor->Start(ctx), asio::use_future);
  while (monitor->Computations() < 1) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(200ms);  // the watcher is subscribed by now

  auto next_state = [&](std::chrono::milliseconds limit) {
    auto [c, stop] = pv::comm::WithTimeout(pv::comm::Context::Background(), limit);
    auto v = sub->Receive(c);
    stop();
    return v;
  };

  IpBatch ip;
  std::vector<double> ms;
  for (int i = 0; i < trials; ++i) {
    const bool to_d1 = i % 2 == 0;
    const auto t0 = Clock::now();
    ip.Write(to_d1 ? "route replace default via 10.0.1.1 dev d1\n" : "route replace default via 10.0.0.1 dev d0\n");
    auto s = next_state(5s);
    const auto t1 = Clock::now();
    if (!s || !s->default_iface || s->default_iface->name != (to_d1 ? "d1" : "d0")) {
      std::fprintf(stderr, "netmon_bench: trial %d: no new state within 5 s\n", i);
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    std::this_thread::sleep_for(20ms);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    std::printf("default-route change to published state (%zu changes): min %.2f ms, median %.2f ms, max %.2f ms\n",
                ms.size(), ms.front(), ms[ms.size() / 2], ms.back());
  }

  // The burst: nothing it does changes the default route.
  std::this_thread::sleep_for(300ms);
  while (sub->TryReceive()) {
  }
  const long n0 = notifications.load();
  const auto c0 = monitor->Computations();
  std::string burst;
  for (int i = 0; i < 500; ++i) burst += "route add 192.0.2.0/24 dev d1\nroute del 192.0.2.0/24 dev d1\n";
  ip.Write(burst);
  // Settled once nothing new has come for a second.
  long last = -1;
  while (last != notifications.load()) {
    last = notifications.load();
    std::this_thread::sleep_for(1s);
  }
  int published = 0;
  while (sub->TryReceive()) ++published;
  std::printf("burst of 1000 route changes: %ld notifications, %llu states computed, %d published\n",
              notifications.load() - n0, static_cast<unsigned long long>(monitor->Computations() - c0), published);

  // The same number delivered during one computation.
  const auto c1 = monitor->Computations();
  armed = true;
  ip.Write("route add 192.0.2.0/24 dev d1\n");
  std::this_thread::sleep_for(1s);
  published = 0;
  while (sub->TryReceive()) ++published;
  std::printf("1000 notifications delivered during one computation: %llu states computed, %d published\n",
              static_cast<unsigned long long>(monitor->Computations() - c1), published);

  cancel();
  done.wait();
  work.reset();
  runner.join();
  return 0;
}
