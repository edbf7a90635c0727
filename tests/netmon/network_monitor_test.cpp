/*
 * Tests the network monitor's building blocks and its loop against a FakeSystem and a FakeWatcher.
 * FakeSystem replaces the route, interface, kind and SSID reads of a NetworkSystem with lambdas
 * over maps guarded by one mutex. FakeWatcher blocks like a change watcher until stopped and lets
 * the test call its change callback. The free functions (default route and gateway,
 * classification, SSID, the public-IP answer) are checked case by case. MonitorLoopTest runs the
 * monitor on a LoopThread, counting computations and reading published states from a Changes
 * subscription; PublicIpTest points the lookup at a local HTTPS fake.
 */
#include "netmon/network_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "support/https_fake.h"
#include "support/loop_thread.h"

namespace pulsevane::netmon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The index is also the last byte of the hardware address, so interfaces built with different
// indexes differ there too. Every flag is set.
platform::InterfaceInfo Iface(std::string name, int index = 2) {
  platform::InterfaceInfo i;
  i.index = index;
  i.mtu = 1500;
  i.name = std::move(name);
  i.hardware_addr = {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(index)};
  i.up = i.broadcast = i.multicast = i.running = true;
  return i;
}

// A system whose routes and interfaces the test sets; safe to change while
// a monitor reads it.
class FakeSystem {
 public:
  // status is what the route read returns: 1 for a found route, -1 to make the read fail; a key
  // with no route gives 0.
  struct Route {
    int status = 1;
    std::optional<std::string> iface;
    std::optional<std::string> router;
  };

  void SetRoute(std::string_view key, Route r) {
    std::lock_guard lock(mu_);
    routes_[std::string(key)] = std::move(r);
  }
  void ClearRoutes() {
    std::lock_guard lock(mu_);
    routes_.clear();
  }
  void AddInterface(platform::InterfaceInfo i, int kind = platform::kClassifiedInterfaceEthernet) {
    std::lock_guard lock(mu_);
    kinds_[i.name] = kind;
    ifaces_[i.name] = std::move(i);
  }
  void SetSsid(std::optional<std::string> ssid, int code) {
    std::lock_guard lock(mu_);
    ssid_ = std::move(ssid);
    ssid_code_ = code;
  }
  // Each route read first waits this long (a busy kernel).
  void SetDelay(std::chrono::milliseconds d) { delay_ = d; }
  // Counted atomically, since the monitor's thread reads routes while the test changes settings.
  int RouteReads() const { return route_reads_; }

  // The lambdas capture this, so the FakeSystem must outlive every NetworkSystem and monitor built
  // from it. When no watcher factory is given, new_watcher keeps its default.
  NetworkSystem System(std::function<std::unique_ptr<platform::NetworkChangeWatcher>()> watcher = nullptr) {
    NetworkSystem s;
    // The delay is slept before the lock is taken, so a slow read does not block the test's
    // setters. out is cleared first, so no field from an earlier read survives.
    s.copy_route_state = [this](std::string_view key, platform::RouteState& out) {
      ++route_reads_;
      std::this_thread::sleep_for(delay_.load());
      std::lock_guard lock(mu_);
      out = {};
      auto it = routes_.find(std::string(key));
      if (it == routes_.end()) return 0;
      out.primary_interface = it->second.iface;
      out.router = it->second.router;
      return it->second.status;
    };
    s.interface_by_name = [this](std::string_view name) -> utils::Result<platform::InterfaceInfo> {
      std::lock_guard lock(mu_);
      auto it = ifaces_.find(std::string(name));
      if (it == ifaces_.end()) return utils::Fail("no such network interface");
      return it->second;
    };
    s.classify_network_interface = [this](std::string_view name) {
      std::lock_guard lock(mu_);
      auto it = kinds_.find(std::string(name));
      // A name that was never added classifies as 0, which ClassifyTest shows maps to kNitUnknown.
      return it == kinds_.end() ? 0 : it->second;
    };
    s.wifi_ssid = [this](std::string_view, int* err) {
      std::lock_guard lock(mu_);
      *err = ssid_code_;
      return ssid_;
    };
    if (watcher) s.new_watcher = std::move(watcher);
    return s;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, platform::InterfaceInfo> ifaces_;
  std::map<std::string, int> kinds_;
  std::optional<std::string> ssid_;
  int ssid_code_ = platform::kErrNotWifi;
  std::atomic<std::chrono::milliseconds> delay_{0ms};
  std::atomic<int> route_reads_{0};
};

// ---- the pieces of a state ----

TEST(DefaultRouteTest, TriesIPv4ThenIPv6AndReportsTheLastProblem) {
  using R = FakeSystem::Route;
  const auto v4 = platform::kRouteKeyIpv4;
  const auto v6 = platform::kRouteKeyIpv6;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string_view, R>> routes;
    std::string want_iface;  // empty: an error
    std::string want_gateway;
    std::string want_error;
    bool gw_not_found = false;  // the error wraps kErrDefaultGwNotFound
  };
  // IPv4 is tried first. A route with an interface but no router succeeds with an empty gateway
  // and ends the search, so tun0 wins over a valid IPv6 route. A router that is no address fails
  // with kErrDefaultGwNotFound. When IPv4 fails, IPv6 is tried: its error replaces IPv4's, and its
  // success discards it. A route without an interface counts as none. A read failure (-1) ends
  // everything at once, though IPv6 would have worked.
  const std::vector<Case> cases = {
      {"no routes", {}, "", "", "no default IPv4/IPv6 route was found"},
      {"IPv4", {{v4, R{1, "eth0", "192.168.1.1"}}}, "eth0", "192.168.1.1", ""},
      {"IPv6 only", {{v6, R{1, "eth0", "fe80::1"}}}, "eth0", "fe80::1", ""},
      // A route straight onto its link names the interface; only the
      // gateway is missing (DefaultGateway's test below).
      {"IPv4 without router, no IPv6", {{v4, R{1, "eth0", std::nullopt}}}, "eth0", "", ""},
      {"router that is no address",
       {{v4, R{1, "eth0", "gateway.local"}}},
       "",
       "",
       "parse default gateway \"gateway.local\": default gateway not found",
       true},
      {"IPv4 without router wins over IPv6",
       {{v4, R{1, "tun0", std::nullopt}}, {v6, R{1, "eth0", "fe80::1"}}},
       "tun0",
       "",
       ""},
      {"IPv6 without router", {{v6, R{1, "tun0", std::nullopt}}}, "tun0", "", ""},
      {"unknown interface",
       {{v4, R{1, "gone0", "10.0.0.1"}}},
       "",
       "",
       "resolve primary interface \"gone0\": no such network interface"},
      {"IPv6's problem replaces IPv4's",
       {{v4, R{1, "gone0", "10.0.0.1"}}, {v6, R{1, "eth0", "fe80::zz"}}},
       "",
       "",
       "parse default gateway \"fe80::zz\": default gateway not found",
       true},
      {"IPv4's problem, then IPv6 without router",
       {{v4, R{1, "gone0", "10.0.0.1"}}, {v6, R{1, "tun0", std::nullopt}}},
       "tun0",
       "",
       ""},
      {"route without interface", {{v4, R{1, std::nullopt, "10.0.0.1"}}}, "", "", "no default IPv4/IPv6 route was found"},
      {"the system cannot be asked",
       {{v4, R{-1, std::nullopt, std::nullopt}}, {v6, R{1, "eth0", "fe80::1"}}},
       "",
       "",
       "read State:/Network/Global/IPv4 from SystemConfiguration dynamic store"},
  };
  // Each case starts from a fresh system holding eth0 as Ethernet and tun0 (index 5) as a VPN.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem fs;
    fs.AddInterface(Iface("eth0"));
    fs.AddInterface(Iface("tun0", 5), platform::kClassifiedInterfaceVpn);
    for (const auto& [key, r] : c.routes) fs.SetRoute(key, r);
    auto got = DefaultRoute(fs.System());
    if (c.want_iface.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_error);
      EXPECT_EQ(got.error().Is(kErrDefaultGwNotFound), c.gw_not_found);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->first.name, c.want_iface);
      EXPECT_EQ(got->second.String(), c.want_gateway);
    }
  }
}

// The diagnosis asks for the gateway alone: a route without a router has
// none, though the state names its interface.
TEST(DefaultRouteTest, GatewayOfARouteWithoutRouterIsNotFound) {
  FakeSystem fs;
  fs.AddInterface(Iface("tun0", 5), platform::kClassifiedInterfaceVpn);
  fs.SetRoute(platform::kRouteKeyIpv4, {1, "tun0", std::nullopt});
  // A route to tun0 without a router still has no gateway, even though DefaultRoute would name the
  // interface.
  auto gw = DefaultGateway(fs.System());
  ASSERT_FALSE(gw.has_value());
  EXPECT_TRUE(gw.error().Is(kErrDefaultGwNotFound));
  EXPECT_EQ(gw.error().message(), "default gateway not found");

  fs.SetRoute(platform::kRouteKeyIpv4, {1, "tun0", "10.8.0.1"});
  gw = DefaultGateway(fs.System());
  ASSERT_TRUE(gw.has_value()) << gw.error().message();
  EXPECT_EQ(gw->String(), "10.8.0.1");

  fs.ClearRoutes();
  gw = DefaultGateway(fs.System());
  ASSERT_FALSE(gw.has_value());
  // With no route at all the error is kErrDefaultRouteNotFound, distinct from the missing-gateway
  // error above.
  EXPECT_TRUE(gw.error().Is(kErrDefaultRouteNotFound));
}

TEST(ClassifyTest, KindsVPNNamesAndWifiNames) {
  FakeSystem fs;
  // Codes 1 to 7 map in order to the kinds; 0, 8 and -1 are all unknown.
  const std::vector<std::pair<int, NetInterfaceType>> kinds = {
      {0, kNitUnknown}, {1, kNitEthernet}, {2, kNitWiFi},   {3, kNitCellular}, {4, kNitVpn},
      {5, kNitBridge},  {6, kNitVirtual},  {7, kNitTunnel}, {8, kNitUnknown},  {-1, kNitUnknown},
  };
  for (const auto& [code, want] : kinds) {
    // Re-adding "x" overwrites its kind in the map.
    fs.AddInterface(Iface("x"), code);
    EXPECT_EQ(ClassifyInterface(fs.System(), "x"), want) << code;
  }

  // Name matching ignores case (WG0, ZT12). tun0 and veth1 are not VPNs by name; a tun0 is
  // recognised by its kind instead, as a later test shows.
  for (const auto* name : {"utun4", "WG0", "myvpn1", "tailscale0", "ipsec0", "ZT12", "my-wireguard", "ovpn-a"}) {
    EXPECT_TRUE(IsVpnByName(name)) << name;
  }
  for (const auto* name : {"en0", "eth0", "wlan0", "", "tun0", "veth1"}) {
    EXPECT_FALSE(IsVpnByName(name)) << name;
  }

  struct SsidCase {
    std::optional<std::string> ssid;
    int code;
    std::string want;  // the SSID, or the error text after "!"
  };
  // An empty SSID with code 0 is an error naming the interface. No SSID with code 0 is an
  // unhandled error without a number. Codes 1 to 3 have their own texts, and any other code is
  // appended to the message.
  const std::vector<SsidCase> ssids = {
      {"Home", 0, "Home"},
      {"", 0, "!SSID for Wi-Fi interface \"wlan0\" is unavailable"},
      {std::nullopt, 0, "!Unhandled error when getting SSID"},
      {std::nullopt, 1, "!Passed empty interface to WIFI function"},
      {std::nullopt, 2, "!provided network interface is not of wireless type"},
      {std::nullopt, 3, "!Wi-Fi SSID is unavailable"},
      {std::nullopt, 9, "!Unhandled error when getting SSID: 9"},
  };
  for (const auto& c : ssids) {
    fs.SetSsid(c.ssid, c.code);
    auto got = GetWifiSsid(fs.System(), "wlan0");
    EXPECT_EQ(got ? *got : "!" + got.error().message(), c.want);
  }
  // The empty name is rejected before the system is asked, since the fake still holds code 9 from
  // the last case.
  EXPECT_EQ(GetWifiSsid(fs.System(), "").error().message(), "interface name must not be empty");
  fs.SetSsid(std::nullopt, 2);
  // Code 2 yields an error that carries kErrNotWirelessInterface.
  EXPECT_TRUE(GetWifiSsid(fs.System(), "eth0").error().Is(kErrNotWirelessInterface));
}

TEST(PublicIPAnswerTest, ReadsTwoMembersWithoutRegardToCase) {
  // Member names match without regard to case, and unknown members are ignored.
  auto a = ParsePublicIpAnswer(R"({"publicip":"203.0.113.7","isp":"Example Net","Other":1})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->first.String(), "203.0.113.7");
  EXPECT_EQ(a->second, "Example Net");

  // An address that does not parse leaves it empty but keeps the ISP.
  auto no_address = ParsePublicIpAnswer(R"({"PublicIP":"somewhere","ISP":"Example Net"})");
  ASSERT_TRUE(no_address.has_value());
  EXPECT_TRUE(no_address->first.Empty());
  EXPECT_EQ(no_address->second, "Example Net");

  EXPECT_FALSE(ParsePublicIpAnswer("<html>").has_value());
  // Text that is not JSON, or a PublicIP that is not a string, fails the whole parse.
  EXPECT_FALSE(ParsePublicIpAnswer(R"({"PublicIP":7})").has_value());
}

// ---- the monitor ----

// A watcher the test fires by hand; it blocks like the real one until
// stopped.
class FakeWatcher final : public platform::NetworkChangeWatcher {
 public:
  // Shared by the test and the watcher, guarded by mu. cv is notified on each change to running,
  // stopped or returned.
  struct Control {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> changed;
    bool stopped = false;
    bool running = false;
    bool returned = false;
    int fail_with = 0;  // a code to end with at once, as a failing watcher
  };
  explicit FakeWatcher(std::shared_ptr<Control> c) : c_(std::move(c)) {}

  int WatchNetworkChanges(const std::function<void()>& changed) override {
    std::unique_lock lock(c_->mu);
    // A failing watcher returns at once and never stores a callback.
    if (c_->fail_with != 0) {
      c_->returned = true;
      c_->cv.notify_all();
      return c_->fail_with;
    }
    c_->changed = changed;
    c_->running = true;
    c_->cv.notify_all();
    // Blocks the monitor's watcher thread until StopNetworkChanges sets stopped.
    c_->cv.wait(lock, [&] { return c_->stopped; });
    c_->changed = nullptr;
    c_->running = false;
    c_->returned = true;
    c_->cv.notify_all();
    return 0;
  }
  void StopNetworkChanges() override {
    std::lock_guard lock(c_->mu);
    c_->stopped = true;
    c_->cv.notify_all();
  }

 private:
  std::shared_ptr<Control> c_;
};

class MonitorLoopTest : public ::testing::Test {
 protected:
  // Two Ethernet interfaces and an IPv4 route through eth0. External lookup is off, so no
  // computation makes a request. Each watcher the monitor creates shares control_ with the test.
  void SetUp() override {
    fs_.AddInterface(Iface("eth0", 2));
    fs_.AddInterface(Iface("eth1", 3));
    fs_.SetRoute(platform::kRouteKeyIpv4, {1, "eth0", "10.0.0.1"});
    monitor_ = New({WithResolveExternalInfo(false), WithNetworkSystem(fs_.System([c = control_] {
                      return std::make_unique<FakeWatcher>(c);
                    }))});
    sub_ = monitor_->Changes().Subscribe(false);
  }

  void StartLoop() {
    loop_.Start(monitor_->Start(loop_.Ctx()));
    std::unique_lock lock(control_->mu);
    // Waits up to 5 s for the watcher to be running, so Fire has a callback to call.
    ASSERT_TRUE(control_->cv.wait_for(lock, 5s, [&] { return control_->running; }));
  }
  // Fires n notifications from the watcher's thread side.
  void Fire(int n = 1) {
    std::lock_guard lock(control_->mu);
    // Calls the callback while holding mu, so the watcher cannot clear it in between.
    for (int i = 0; i < n; ++i) control_->changed();
  }
  std::optional<NetworkState> NextState(std::chrono::milliseconds limit) { return testing::NextValue(*sub_, limit); }
  // Waits until the loop has computed n states in all.
  bool WaitComputations(std::uint64_t n) {
    // Polls every 10 ms for at most 500 rounds, about 5 s.
    for (int i = 0; i < 500 && monitor_->Computations() < n; ++i) std::this_thread::sleep_for(10ms);
    return monitor_->Computations() >= n;
  }

  FakeSystem fs_;
  std::shared_ptr<FakeWatcher::Control> control_ = std::make_shared<FakeWatcher::Control>();
  std::shared_ptr<SystemNetworkMonitor> monitor_;
  comm::Broadcaster<NetworkState>::Subscription sub_;
  testing::LoopThread loop_;  // last: the loop ends before what it uses goes
};

TEST_F(MonitorLoopTest, PublishesOnlyStatesThatDiffer) {
  StartLoop();
  // The loop computes once on start.
  ASSERT_TRUE(WaitComputations(1));
  // Nothing changed: computed, not published.
  Fire();
  ASSERT_TRUE(WaitComputations(2));
  // The second computation matches the first, so nothing is published within 200 ms.
  EXPECT_FALSE(NextState(200ms).has_value());

  // The default route moves to another interface and gateway.
  fs_.SetRoute(platform::kRouteKeyIpv4, {1, "eth1", "10.0.1.1"});
  Fire();
  auto s = NextState(5s);
  ASSERT_TRUE(s.has_value());
  ASSERT_NE(s->default_iface, nullptr);
  EXPECT_EQ(s->default_iface->name, "eth1");
  EXPECT_EQ(s->default_gateway.String(), "10.0.1.1");
  EXPECT_EQ(s->iface_type, kNitEthernet);

  // The route goes away: the empty state is published too.
  fs_.ClearRoutes();
  Fire();
  s = NextState(5s);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->default_iface, nullptr);
}

TEST_F(MonitorLoopTest, ABurstOfNotificationsCostsAtMostOneMoreComputation) {
  StartLoop();
  ASSERT_TRUE(WaitComputations(1));
  // Every route read now takes 100 ms.
  fs_.SetDelay(100ms);
  fs_.SetRoute(platform::kRouteKeyIpv4, {1, "eth1", "10.0.1.1"});
  // The first notification starts a computation; the rest arrive while it
  // runs and leave one signal pending.
  Fire();
  // Gives the second computation time to enter its slow read.
  std::this_thread::sleep_for(20ms);
  // The 1000 notifications coalesce into one pending signal, so they cost exactly one more
  // computation: 1 initial, 1 for the first Fire, 1 for the burst, 3 in all.
  Fire(1000);
  auto s = NextState(5s);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(WaitComputations(3));
  // Waits longer than several more computations would take, to show none follows.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(monitor_->Computations(), 3u);
  // The second computation found the same state: one publication only.
  EXPECT_FALSE(NextState(100ms).has_value());
}

TEST_F(MonitorLoopTest, StopEndsTheWatcherAndTheLoop) {
  StartLoop();
  loop_.Cancel();
  // Cancelling stops the blocked watcher, so the loop can end.
  ASSERT_TRUE(loop_.Ended());
  std::lock_guard lock(control_->mu);
  EXPECT_TRUE(control_->returned);
}

TEST_F(MonitorLoopTest, AFailingWatcherEndsTheLoop) {
  // The watcher returns code 4 at once, and the loop ends without being cancelled.
  control_->fail_with = 4;
  loop_.Start(monitor_->Start(loop_.Ctx()));
  ASSERT_TRUE(loop_.Ended());
}

TEST_F(MonitorLoopTest, AStopBeforeTheStartIsNotLost) {
  // Cancelling before Start must still end the loop, not leave it waiting in the watcher.
  loop_.Cancel();
  loop_.Start(monitor_->Start(loop_.Ctx()));
  ASSERT_TRUE(loop_.Ended());
}

// VPNActive by the interface's kind: a VPN carrier (an OpenVPN tun0, a
// PPP link) whatever its name; a plain tunnel (GRE, sit) is none.
TEST_F(MonitorLoopTest, CurrentStateOfARouteWithoutRouterMarksAVPNByItsKind) {
  // For a route without a router, vpn_active follows the interface's kind, not its name. tun0 and
  // ppp0 are not VPNs by name, and a tunnel-kind gre1 is not a VPN.
  struct Case {
    const char* name;
    int kind;
    NetInterfaceType want_type;
    bool want_vpn;
  };
  const Case cases[] = {
      {"tun0", platform::kClassifiedInterfaceVpn, kNitVpn, true},
      {"ppp0", platform::kClassifiedInterfaceVpn, kNitVpn, true},
      {"gre1", platform::kClassifiedInterfaceTunnel, kNitTunnel, false},
      {"eth2", platform::kClassifiedInterfaceEthernet, kNitEthernet, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reuses index 9 and overwrites its own interface entry.
    fs_.AddInterface(Iface(c.name, 9), c.kind);
    fs_.SetRoute(platform::kRouteKeyIpv4, {1, c.name, std::nullopt});
    auto got = loop_.Spawn(monitor_->CurrentState(loop_.Ctx()));
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    auto [s, err] = got.get();
    ASSERT_FALSE(err.has_value()) << err->message();
    ASSERT_NE(s.default_iface, nullptr);
    EXPECT_EQ(s.default_iface->name, c.name);
    EXPECT_TRUE(s.default_gateway.Empty());
    EXPECT_EQ(s.iface_type, c.want_type);
    EXPECT_EQ(s.vpn_active, c.want_vpn);
  }
}

TEST_F(MonitorLoopTest, CurrentStateWithoutLookupAndWithAVPN) {
  // utun3 is classified as a plain tunnel, yet vpn_active is true, consistent with its name;
  // iface_type stays kNitTunnel.
  fs_.AddInterface(Iface("utun3", 9), platform::kClassifiedInterfaceTunnel);
  fs_.SetRoute(platform::kRouteKeyIpv4, {1, "utun3", "10.8.0.1"});
  auto got = loop_.Spawn(monitor_->CurrentState(loop_.Ctx()));
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  auto [s, err] = got.get();
  ASSERT_FALSE(err.has_value()) << err->message();
  EXPECT_TRUE(s.vpn_active);
  EXPECT_EQ(s.iface_type, kNitTunnel);
  // Lookup is off, so the public address and provider stay empty.
  EXPECT_TRUE(s.public_ip.Empty());
  EXPECT_TRUE(s.isp.empty());

  fs_.ClearRoutes();
  got = loop_.Spawn(monitor_->CurrentState(loop_.Ctx()));
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  auto [empty, err2] = got.get();
  // With no route, CurrentState returns kErrDefaultRouteNotFound along with a state whose
  // default_iface is null.
  ASSERT_TRUE(err2.has_value());
  EXPECT_TRUE(err2->Is(kErrDefaultRouteNotFound));
  EXPECT_EQ(empty.default_iface, nullptr);
}

// The public address and the provider, asked of a loopback HTTPS service
// whose certificate comes from the test's own authority.
class PublicIpTest : public MonitorLoopTest {
 protected:
  // Replaces monitor_ with one that uses the HTTPS fake's URL and CA file and has no watcher.
  // EXPECT rather than ASSERT is used, since this helper returns a value.
  std::pair<NetworkState, std::optional<utils::Error>> StateFrom(const testing::HttpsFake& service, bool resolve) {
    monitor_ = New({WithResolveExternalInfo(resolve), WithNetworkSystem(fs_.System()),
                    WithPublicIpService({service.Url("/"), service.CaFile()})});
    auto got = loop_.Spawn(monitor_->CurrentState(loop_.Ctx()));
    EXPECT_EQ(got.wait_for(10s), std::future_status::ready);
    return got.get();
  }
};

TEST_F(PublicIpTest, LooksUpOnlyWhenAllowedAndKeepsTheStateOnFailure) {
  testing::HttpsFake::Fields seen;
  testing::HttpsFake service([&](const std::string&, const testing::HttpsFake::Fields& headers) {
    seen = headers;
    return testing::HttpsFake::Answer{200, R"({"PublicIP":"2001:db8::7","ISP":"Example Net"})", {}};
  });
  auto [off, off_err] = StateFrom(service, false);
  ASSERT_FALSE(off_err.has_value());
  // With lookup off, no request reaches the service.
  EXPECT_EQ(service.Requests(), 0);
  EXPECT_TRUE(off.public_ip.Empty());

  auto [on, on_err] = StateFrom(service, true);
  ASSERT_FALSE(on_err.has_value());
  EXPECT_EQ(service.Requests(), 1);
  EXPECT_EQ(on.public_ip.String(), "2001:db8::7");
  EXPECT_EQ(on.isp, "Example Net");
  // Copies the recorded header fields into a map so each can be checked by name.
  std::map<std::string, std::string> h(seen.begin(), seen.end());
  EXPECT_EQ(h["Cache-Control"], "no-cache");
  EXPECT_EQ(h["User-Agent"], "PulseVane/2.3 (external_info)");

  // Monitor settings changes take the next computation.
  config::Config c = config::DefaultAppConfig();
  c.resolve_external_info = false;
  // The setting change is visible at once through IsResolveExternalInfo.
  monitor_->OnConfigUpdate(c);
  EXPECT_FALSE(monitor_->IsResolveExternalInfo());
}

TEST_F(PublicIpTest, FailuresLeaveTheAddressEmpty) {
  struct Case {
    std::string name;
    testing::HttpsFake::Mode mode;
    unsigned status;
    std::string body;
    std::string want_error;  // a part of the lookup's error
  };
  // The 301 carries a Location header that must not be followed. "Not JSON" has an empty expected
  // text, which matches any error. The last two cases fail TLS verification.
  const std::vector<Case> cases = {
      {"a redirect is not followed", testing::HttpsFake::Mode::kGood, 301, "", "returned status 301 is not 200"},
      {"not JSON", testing::HttpsFake::Mode::kGood, 200, "<html></html>", ""},
      {"an untrusted certificate", testing::HttpsFake::Mode::kUntrusted, 200, R"({"PublicIP":"192.0.2.1"})",
       "certificate verify failed"},
      {"a certificate for another host", testing::HttpsFake::Mode::kWrongHost, 200, R"({"PublicIP":"192.0.2.1"})",
       "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HttpsFake service(c.mode, [&](const std::string&, const testing::HttpsFake::Fields&) {
      testing::HttpsFake::Answer a{c.status, c.body, {}};
      if (c.status == 301) a.headers.emplace_back("Location", "/elsewhere");
      return a;
    });
    auto [s, err] = StateFrom(service, true);
    // A failed lookup leaves the address and provider empty but does not fail CurrentState.
    EXPECT_FALSE(err.has_value());  // the state itself is still known
    ASSERT_NE(s.default_iface, nullptr);
    EXPECT_TRUE(s.public_ip.Empty());
    EXPECT_TRUE(s.isp.empty());
    // Every request went to "/", so the redirect to /elsewhere was never followed.
    for (const auto& t : service.Targets()) EXPECT_EQ(t, "/");

    // Asking for the lookup alone surfaces the error that CurrentState swallowed.
    auto lookup = loop_.Spawn(monitor_->ResolveExternalInfo(loop_.Ctx()));
    ASSERT_EQ(lookup.wait_for(10s), std::future_status::ready);
    auto r = lookup.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.want_error), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace pulsevane::netmon
