// The network change watcher, and the network layer's calls made from many
// threads at once, in a private network namespace.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/network.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pulsevane::platform {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> Sh(const std::string& command) {
  const auto r = testing::Run({"sh", "-c", command}, {}, 60s);
  if (r.exit_code == 0) return std::nullopt;
  return "`" + command + "` failed (" + std::to_string(r.exit_code) + "): " + r.out + r.err;
}

// A watch running on a thread of its own, counting the callbacks.
class Watch {
 public:
  // `on_change` runs in the callback, after the count went up.
  explicit Watch(NetworkChangeWatcher& watcher, std::function<void()> on_change = {})
      : watcher_(watcher), on_change_(std::move(on_change)), ended_(result_.get_future()) {
    thread_ = std::thread([this] {
      tid_.store(::gettid());
      result_.set_value(watcher_.WatchNetworkChanges([this] {
        changes_.fetch_add(1);
        if (on_change_) on_change_();
      }));
    });
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    watcher_.StopNetworkChanges();
    if (ended_.valid() && ended_.wait_for(20s) != std::future_status::ready) {
      std::fprintf(stderr, "the watch did not end 20 s after a stop\n");
      std::abort();
    }
    thread_.join();
  }

  int Changes() const { return changes_.load(); }
  // The watch's result, when it ends within `limit`.
  std::optional<int> End(std::chrono::milliseconds limit) {
    if (ended_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return ended_.get();
  }
  bool Running() const { return ended_.valid() && ended_.wait_for(0s) != std::future_status::ready; }
  // How often the watch's thread has gone to sleep so far (each wake-up
  // from a wait ends one).
  long Sleeps() const {
    std::ifstream status("/proc/self/task/" + std::to_string(tid_.load()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    }
    return -1;
  }

  // Makes change i (0, 1, ...) every 100 ms until a callback comes, 5 s at
  // most: the watch may not have subscribed yet when the first is made.
  ::testing::AssertionResult SeesChange(const std::function<std::optional<std::string>(int)>& change) {
    const int before = Changes();
    for (int i = 0; i < 50; ++i) {
      if (auto failure = change(i)) return ::testing::AssertionFailure() << *failure;
      if (testing::Eventually([&] { return Changes() > before; }, 100ms)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no callback within 5 s";
  }

 private:
  NetworkChangeWatcher& watcher_;
  std::function<void()> on_change_;
  std::atomic<int> changes_{0};
  std::atomic<pid_t> tid_{0};
  std::promise<int> result_;
  std::future<int> ended_;
  std::thread thread_;
};

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::InPrivateNetns()) GTEST_SKIP() << "needs a private network namespace (root)";
    for (const char* c : {"ip link add w0 type veth peer name w1", "ip link set w0 up", "ip link set w1 up",
                          "ip addr add 10.7.0.2/24 dev w0", "ip -6 addr add fd00:7::2/64 dev w0 nodad"}) {
      const auto failure = Sh(c);
      ASSERT_FALSE(failure) << *failure;
    }
  }
  void TearDown() override {
    if (!testing::InPrivateNetns()) return;  // never the system's own links
    (void)Sh(
        "ip link del w0 2>/dev/null; "
        "ip -o link show type bridge | cut -d: -f2 | xargs -r -n1 ip link del; "
        "while ip rule del pref 1000 2>/dev/null; do :; done; "
        "while ip -6 rule del pref 1000 2>/dev/null; do :; done; true");
  }
};

TEST_F(WatcherTest, StopBeforeTheWatchBegins) {
  const auto watcher = NewNetworkChangeWatcher();
  watcher->StopNetworkChanges();
  Watch watch(*watcher);
  EXPECT_EQ(watch.End(5s), 0);
  EXPECT_EQ(watch.Changes(), 0);
}

TEST_F(WatcherTest, StopFromAnotherThreadEndsTheWatch) {
  const auto watcher = NewNetworkChangeWatcher();
  Watch watch(*watcher);
  // Running and subscribed once a change comes through.
  ASSERT_TRUE(watch.SeesChange([](int i) { return Sh("ip link set w0 mtu " + std::to_string(1300 + i)); }));
  ASSERT_TRUE(watch.Running());
  std::thread([&] { watcher->StopNetworkChanges(); }).join();
  EXPECT_EQ(watch.End(5s), 0);
}

// A stop given at any moment of the watch's start ends it: the watch waits
// without a time limit, so a lost stop would hang it (and the Watch aborts).
TEST_F(WatcherTest, StopRacingTheStartEndsTheWatch) {
  for (int i = 0; i < 200; ++i) {
    const auto watcher = NewNetworkChangeWatcher();
    Watch watch(*watcher);
    if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 20)));
    std::thread([&] { watcher->StopNetworkChanges(); }).join();
    ASSERT_EQ(watch.End(5s), 0) << "run " << i;
  }
}

// With nothing changing the watch sleeps: its thread does not wake. (The
// new links' IPv6 set-up goes on for a while after SetUp: a window in which
// a notification came is not a quiet one, and the next is tried.)
TEST_F(WatcherTest, IdleWatchDoesNotWake) {
  const auto watcher = NewNetworkChangeWatcher();
  Watch watch(*watcher);
  ASSERT_TRUE(watch.SeesChange([](int i) { return Sh("ip link set w0 mtu " + std::to_string(1300 + i)); }));
  for (int window = 0; window < 8; ++window) {
    const int changes = watch.Changes();
    const long sleeps = watch.Sleeps();
    ASSERT_GE(sleeps, 0);
    std::this_thread::sleep_for(2500ms);
    if (watch.Changes() != changes) continue;
    EXPECT_EQ(watch.Sleeps(), sleeps) << "the idle watch woke up";
    EXPECT_TRUE(watch.Running());
    return;
  }
  FAIL() << "the network never stayed quiet for 2.5 s";
}

struct ChangeCase {
  const char* name;
  std::function<std::string(int)> command;  // the i-th change of its kind
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class WatcherChangeTest : public WatcherTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(WatcherChangeTest, ChangeCallsBack) {
  const auto watcher = NewNetworkChangeWatcher();
  Watch watch(*watcher);
  EXPECT_TRUE(watch.SeesChange([&c = GetParam()](int i) { return Sh(c.command(i)); }));
  EXPECT_TRUE(watch.Running());
  watcher->StopNetworkChanges();
  EXPECT_EQ(watch.End(5s), 0);
}

const ChangeCase kChanges[] = {
    {"LinkAdded", [](int i) { return "ip link add br7" + std::to_string(i) + " type bridge"; }},
    {"LinkChanged", [](int i) { return "ip link set w0 mtu " + std::to_string(1300 + i); }},
    {"IPv4AddressAdded", [](int i) { return "ip addr add 10.8.0." + std::to_string(i + 1) + "/32 dev w0"; }},
    {"IPv6AddressAdded",
     [](int i) { return "ip -6 addr add fd00:8::" + std::to_string(i + 1) + "/128 dev w0 nodad noprefixroute"; }},
    {"IPv4DefaultRouteAdded",
     [](int i) { return "ip route add default via 10.7.0.1 dev w0 metric " + std::to_string(100 + i); }},
    {"IPv6DefaultRouteAdded",
     [](int i) { return "ip -6 route add default via fd00:7::1 dev w0 metric " + std::to_string(100 + i); }},
};

INSTANTIATE_TEST_SUITE_P(Kinds, WatcherChangeTest, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<ChangeCase>& p) { return std::string(p.param.name); });

// A VPN (wg-quick) may move the default route with nothing but a rule that
// sends traffic to its own table: a change of rules is a change too. The
// rule is added once the namespace has gone quiet (a new link's IPv6
// addresses come and go for a while), so no other change stands in for it.
TEST_F(WatcherTest, RuleChangeCallsBack) {
  const auto watcher = NewNetworkChangeWatcher();
  Watch watch(*watcher);
  ASSERT_TRUE(watch.SeesChange([](int i) { return Sh("ip link set w0 mtu " + std::to_string(1300 + i)); }));
  for (const char* family : {"-4", "-6"}) {
    SCOPED_TRACE(family);
    ASSERT_TRUE(testing::Eventually(
        [&] {
          const int before = watch.Changes();
          std::this_thread::sleep_for(1s);
          return watch.Changes() == before;
        },
        20s))
        << "the namespace never went quiet";
    const int before = watch.Changes();
    const auto failure = Sh(std::string("ip ") + family + " rule add lookup 200 pref 1000");
    ASSERT_FALSE(failure) << *failure;
    EXPECT_TRUE(testing::Eventually([&] { return watch.Changes() > before; }, 2s));
  }
  watcher->StopNetworkChanges();
  EXPECT_EQ(watch.End(5s), 0);
}

// Notifications the socket has no room for are lost; the watch counts that
// as a change and goes on.
TEST_F(WatcherTest, OverflowIsAChangeAndTheWatchGoesOn) {
  const auto watcher = NewNetworkChangeWatcher();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  // The first callback holds the watch (10 s at most) while a burst of
  // routes far larger than any socket buffer comes in.
  Watch watch(*watcher, [&] {
    if (!held.exchange(true)) (void)released.wait_for(10s);
  });
  ASSERT_TRUE(watch.SeesChange([](int i) { return Sh("ip link set w0 mtu " + std::to_string(1300 + i)); }));
  ASSERT_TRUE(testing::Eventually([&] { return held.load(); }, 5s));

  const testing::TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string batch = dir.Path() + "/routes.batch";
  {
    std::ofstream f(batch);
    for (int i = 0; i < 20000; ++i) f << "route add 10.100." << i / 250 << "." << i % 250 << "/32 dev w0\n";
  }
  const auto failure = Sh("ip -batch " + batch);
  release.set_value();
  ASSERT_FALSE(failure) << *failure;

  // Once the backlog is read, the watch still reports.
  int seen = -1;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        const int now = watch.Changes();
        const bool quiet = now == seen;
        seen = now;
        return quiet;
      },
      10s));
  EXPECT_TRUE(watch.Running());
  EXPECT_TRUE(watch.SeesChange([](int i) { return Sh("ip link set w0 mtu " + std::to_string(1400 + i)); }));
  EXPECT_TRUE(watch.Running());
}

// Every call opens sockets of its own; many threads at once, with the
// configuration changing under them, all get the right answers.
TEST_F(WatcherTest, CallsFromManyThreads) {
  for (const char* c : {"ip link add br7 type bridge", "ip route add default via 10.7.0.1 dev w0",
                        "ip -6 route add default via fd00:7::1 dev w0"}) {
    const auto failure = Sh(c);
    ASSERT_FALSE(failure) << *failure;
  }
  const auto watcher = NewNetworkChangeWatcher();
  Watch watch(*watcher);

  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int i = 0; !done.load(); ++i) (void)Sh("ip link set w0 mtu " + std::to_string(1300 + i % 100));
  });
  std::vector<std::future<std::string>> workers;
  for (int t = 0; t < 4; ++t) {
    workers.push_back(std::async(std::launch::async, [] {
      for (int i = 0; i < 25; ++i) {
        RouteState v4, v6;
        if (CopyRouteState(kRouteKeyIpv4, v4) != 1 || v4.primary_interface != "w0" || v4.router != "10.7.0.1") {
          return std::string("IPv4 route");
        }
        if (CopyRouteState(kRouteKeyIpv6, v6) != 1 || v6.primary_interface != "w0" || v6.router != "fd00:7::1") {
          return std::string("IPv6 route");
        }
        if (ClassifyNetworkInterface("w0") != kClassifiedInterfaceVirtual) return std::string("w0's kind");
        if (ClassifyNetworkInterface("br7") != kClassifiedInterfaceBridge) return std::string("br7's kind");
        int err = 0;
        if (WifiSsid("w0", &err) || err != kErrNotWifi) return std::string("w0's Wi-Fi name");
      }
      return std::string();
    }));
  }
  for (auto& w : workers) {
    const bool ended = w.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "calls still running after 60 s";
    if (ended) {
      EXPECT_EQ(w.get(), "");
    }
  }
  done = true;
  churn.join();
  EXPECT_GT(watch.Changes(), 0);
  watcher->StopNetworkChanges();
  EXPECT_EQ(watch.End(5s), 0);
}

}  // namespace
}  // namespace pulsevane::platform
