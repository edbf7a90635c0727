// The network layer against the kernel, in a private network namespace the
// test fills with links and routes of its own (and a private mount
// namespace whose /sys shows them).

#include "platform/network.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/interfaces.h"
#include "support/netns.h"
#include "support/process.h"

namespace pulsevane::platform {
namespace {

using namespace std::chrono_literals;

// Runs a shell command in the namespace; its output when it fails.
std::optional<std::string> Sh(const std::string& command) {
  // Success is exit code 0 only, so an empty optional means the command worked and a filled one
  // carries the message; callers test it as "if (failure)", and the 30 s bound keeps a stuck
  // command from hanging the run.
  const auto r = testing::Run({"sh", "-c", command}, {}, 30s);
  if (r.exit_code == 0) return std::nullopt;
  // Quotes the command, then its exit code, stdout and stderr, so Unsupported can search whatever
  // `ip` printed on either stream.
  return "`" + command + "` failed (" + std::to_string(r.exit_code) + "): " + r.out + r.err;
}

// Whether an `ip` failure says the kernel lacks that kind of link.
bool Unsupported(const std::string& failure) {
  // find is case-sensitive, hence both spellings of "not supported"; any other text counts as a
  // real failure, on which callers FAIL rather than skip.
  for (const char* s : {"Unknown device type", "not supported", "Not supported", "Unknown message"}) {
    if (failure.find(s) != std::string::npos) return true;
  }
  return false;
}

// sysfs shows the devices of the network namespace it was mounted in:
// mount one of this namespace over /sys, in a mount namespace of this
// process, once. An empty string when done, else what failed.
const std::string& PrivateSysfs() {
  // A function-local static is initialised once per process, so however many tests reach SetUp,
  // the unshare and mounts run once and later calls return the first outcome by reference.
  static const std::string kFailure = []() -> std::string {
    // A new mount namespace keeps the sysfs mount below out of the system's view.
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    // Making / and everything under it private stops the new /sys mount from propagating back
    // through shared mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making / private: ") + std::strerror(errno);
    }
    // A sysfs mounted from inside this network namespace lists this namespace's links, such as v0
    // or tun0, and hides the host's; it stacks over the old /sys.
    if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
      return std::string("mounting sysfs: ") + std::strerror(errno);
    // Empty means success; any other string is the step and errno text that failed.
    return {};
  }();
  return kFailure;
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP only returns from this SetUp; gtest then skips the body, but derived SetUps keep
    // running and must check IsSkipped themselves.
    if (!testing::InPrivateNetns()) GTEST_SKIP() << "needs a private network namespace (root)";
    // Because the result is cached, a failed mount fails every fixture test with the same message.
    ASSERT_EQ(PrivateSysfs(), "");
  }

  // TearDown runs even after a skipped or failed SetUp, so it must cope with links that were never
  // made.
  void TearDown() override {
    // Without this guard it would delete links and flush the host's default routes.
    if (!testing::InPrivateNetns()) return;  // never the system's own links and routes
    // The tests of one run share the namespace when run in one process.
    for (const auto& name : links_) (void)Sh("ip link del " + name + " 2>/dev/null");
    (void)Sh(
        "ip -4 route flush exact 0/0; ip -6 route flush exact ::/0; ip -4 route flush table 100 2>/dev/null; "
        "ip -6 route flush table 100 2>/dev/null; ip nexthop flush 2>/dev/null; true");
  }

  // Runs each command, failing the test on the first that fails.
  void Do(const std::vector<std::string>& commands) {
    // ASSERT_FALSE returns from Do at the first failure, so later commands are not run; callers
    // wrap Do in ASSERT_NO_FATAL_FAILURE to end the test as well.
    for (const auto& c : commands) {
      const auto failure = Sh(c);
      ASSERT_FALSE(failure) << *failure;
    }
  }

  // A veth pair, both ends up, `name` with the addresses 10.<n>.0.2/24 and
  // fd00:<n>::2/64; the routers are .1 and ::1.
  void Veth(const std::string& name, const std::string& peer, int n) {
    // Recorded before creation, so TearDown still deletes the pair when a later command fails;
    // deleting one end of a veth removes its peer as well.
    links_.push_back(name);
    const std::string v4 = "10." + std::to_string(n) + ".0.2/24";
    const std::string v6 = "fd00:" + std::to_string(n) + "::2/64";
    // nodad skips duplicate address detection, so the IPv6 address is usable at once instead of
    // tentative, and routes via fd00:<n>::1 can be added straight away.
    ASSERT_NO_FATAL_FAILURE(Do({"ip link add " + name + " type veth peer name " + peer, "ip link set " + name + " up",
                                "ip link set " + peer + " up", "ip addr add " + v4 + " dev " + name,
                                "ip -6 addr add " + v6 + " dev " + name + " nodad"}));
  }

  // Names of links to delete in TearDown; a duplicate or already-gone name only yields an error
  // sent to /dev/null.
  std::vector<std::string> links_;
};

// ---- Default route ----

struct Want {
  // Expected return of CopyRouteState: 1 where a default route is found, 0 in every case here that
  // has none.
  int result;
  // nullopt means the field must be cleared.
  std::optional<std::string> interface;
  std::optional<std::string> router;
};

void ExpectRoute(std::string_view key, const Want& want) {
  SCOPED_TRACE(std::string(key));
  // Both fields start as "stale", so the checks show CopyRouteState overwrites them, clearing them
  // to nullopt when there is no route or no router.
  RouteState got{"stale", "stale"};
  EXPECT_EQ(CopyRouteState(key, got), want.result);
  EXPECT_EQ(got.primary_interface, want.interface);
  EXPECT_EQ(got.router, want.router);
}

class RouteStateTest : public NetnsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(NetnsTest::SetUp());
    // Needed because a skip in NetnsTest::SetUp only left that function.
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(Veth("v0", "v1", 1));
    ASSERT_NO_FATAL_FAILURE(Veth("v2", "v3", 2));
  }
};

TEST_F(RouteStateTest, DefaultRoutes) {
  // "dev" is given with each router so the kernel accepts it as on-link through that veth.
  const std::string gw0 = "via 10.1.0.1 dev v0", gw2 = "via 10.2.0.1 dev v2";
  const std::string gw0_6 = "via fd00:1::1 dev v0", gw2_6 = "via fd00:2::1 dev v2";
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    Want v4, v6;
  };
  // Each case lists its commands and the expected IPv4 and IPv6 results; the IPv4 or IPv6 part may
  // be empty of commands, as in the link-local cases, which then expect 0 for that family.
  const Case cases[] = {
      {"no default route", {}, {0, {}, {}}, {0, {}, {}}},
      {"through a router",
       {"ip route add default " + gw0, "ip -6 route add default " + gw0_6},
       {1, "v0", "10.1.0.1"},
       {1, "v0", "fd00:1::1"}},
      {"lowest metric wins, added last",
       {"ip route add default " + gw0 + " metric 200", "ip route add default " + gw2 + " metric 100",
        "ip -6 route add default " + gw0_6 + " metric 200", "ip -6 route add default " + gw2_6 + " metric 100"},
       {1, "v2", "10.2.0.1"},
       {1, "v2", "fd00:2::1"}},
      {"lowest metric wins, added first",
       {"ip route add default " + gw2 + " metric 100", "ip route add default " + gw0 + " metric 200",
        "ip -6 route add default " + gw2_6 + " metric 100", "ip -6 route add default " + gw0_6 + " metric 200"},
       {1, "v2", "10.2.0.1"},
       {1, "v2", "fd00:2::1"}},
      {"device route without a router",
       {"ip route add default dev v0", "ip -6 route add default dev v0"},
       {1, "v0", {}},
       {1, "v0", {}}},
      {"routes of other tables do not count",
       {"ip route add default " + gw2 + " table 100 metric 1", "ip route add default " + gw0 + " metric 100",
        "ip -6 route add default " + gw2_6 + " table 100 metric 1", "ip -6 route add default " + gw0_6 + " metric 100"},
       {1, "v0", "10.1.0.1"},
       {1, "v0", "fd00:1::1"}},
      {"a default route only in another table",
       {"ip route add default " + gw0 + " table 100", "ip -6 route add default " + gw0_6 + " table 100"},
       {0, {}, {}},
       {0, {}, {}}},
      {"routes to a prefix are no default route",
       {"ip route add 10.99.0.0/16 " + gw0, "ip -6 route add fd00:99::/64 " + gw0_6},
       {0, {}, {}},
       {0, {}, {}}},
      {"unreachable of lower metric: no way out",
       {"ip route add unreachable default metric 10", "ip route add default " + gw0 + " metric 100",
        "ip -6 route add unreachable default metric 10", "ip -6 route add default " + gw0_6 + " metric 100"},
       {0, {}, {}},
       {0, {}, {}}},
      {"unreachable of higher metric is never used",
       {"ip route add unreachable default metric 300", "ip route add default " + gw0 + " metric 100",
        "ip -6 route add unreachable default metric 300", "ip -6 route add default " + gw0_6 + " metric 100"},
       {1, "v0", "10.1.0.1"},
       {1, "v0", "fd00:1::1"}},
      {"blackhole default: no way out",
       {"ip route add blackhole default", "ip -6 route add blackhole default"},
       {0, {}, {}},
       {0, {}, {}}},
      {"prohibit default: no way out",
       {"ip route add prohibit default", "ip -6 route add prohibit default"},
       {0, {}, {}},
       {0, {}, {}}},
      // What a VPN client that leaves the default route alone adds: two
      // halves that together cover every address and win by length.
      {"a VPN's two halves of the address space",
       {"ip route add default " + gw0, "ip route add 0.0.0.0/1 dev v2", "ip route add 128.0.0.0/1 dev v2",
        "ip -6 route add default " + gw0_6, "ip -6 route add ::/1 dev v2", "ip -6 route add 8000::/1 dev v2"},
       {1, "v2", {}},
       {1, "v2", {}}},
      {"link-local router, without its zone",
       {"ip -6 route add default via fe80::1 dev v0"},
       {0, {}, {}},
       {1, "v0", "fe80::1"}},
      {"IPv4 through an IPv6 router",
       {"ip -4 route add default via inet6 fe80::1 dev v0"},
       {1, "v0", "fe80::1"},
       {0, {}, {}}},
  };
  // Removes default routes from main and table 100 plus the /1 halves of the VPN case, leaving
  // only the veths' prefix routes; errors are ignored and the trailing `true` lets the line
  // succeed.
  const std::string flush =
      "ip -4 route flush exact 0/0; ip -6 route flush exact ::/0; ip -4 route flush table 100 2>/dev/null; "
      "ip -6 route flush table 100 2>/dev/null; ip route del 0.0.0.0/1 2>/dev/null; ip route del 128.0.0.0/1 "
      "2>/dev/null; ip -6 route del ::/1 2>/dev/null; ip -6 route del 8000::/1 2>/dev/null; true";
  // The cases share the links, so each starts with the flush and none depends on the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)Sh(flush);
    ASSERT_NO_FATAL_FAILURE(Do(c.commands));
    ExpectRoute(kRouteKeyIpv4, c.v4);
    ExpectRoute(kRouteKeyIpv6, c.v6);
  }

  // Of a route with several next hops, the one the kernel picks for the
  // looked-up address (by its hash, so either of the two).
  (void)Sh(flush);
  // One default route with two next hops, for each family.
  ASSERT_NO_FATAL_FAILURE(Do({"ip route add default nexthop " + gw2 + " nexthop " + gw0,
                              "ip -6 route add default nexthop " + gw2_6 + " nexthop " + gw0_6}));
  // Each key is paired with both acceptable answers, since the kernel's hash decides which hop
  // serves the looked-up address.
  for (const auto& [key, hops] :
       {std::pair{kRouteKeyIpv4, std::vector<Want>{{1, "v0", "10.1.0.1"}, {1, "v2", "10.2.0.1"}}},
        std::pair{kRouteKeyIpv6, std::vector<Want>{{1, "v0", "fd00:1::1"}, {1, "v2", "fd00:2::1"}}}}) {
    SCOPED_TRACE(std::string("multipath ") + std::string(key));
    RouteState got;
    ASSERT_EQ(CopyRouteState(key, got), 1);
    const bool one_of_them = std::any_of(hops.begin(), hops.end(), [&](const Want& w) {
      return got.primary_interface == w.interface && got.router == w.router;
    });
    EXPECT_TRUE(one_of_them) << got.primary_interface.value_or("-") << " " << got.router.value_or("-");
  }
}

// Unlike DefaultRoutes, the steps are not flushed between them: each builds on the routes the
// earlier ones left, so each check shows that CopyRouteState reports the kernel's state after the
// latest change. Example: after "it removed", only the metric 100 route through v0 is left.
TEST_F(RouteStateTest, FollowsChanges) {
  struct Step {
    const char* name;
    std::vector<std::string> commands;
    Want v4, v6;
  };
  const Step steps[] = {
      {"added",
       {"ip route add default via 10.1.0.1 dev v0 metric 100",
        "ip -6 route add default via fd00:1::1 dev v0 metric 100"},
       {1, "v0", "10.1.0.1"},
       {1, "v0", "fd00:1::1"}},
      {"a better one added",
       {"ip route add default via 10.2.0.1 dev v2 metric 50", "ip -6 route add default via fd00:2::1 dev v2 metric 50"},
       {1, "v2", "10.2.0.1"},
       {1, "v2", "fd00:2::1"}},
      {"its router changed",
       {"ip route change default via 10.2.0.254 dev v2 metric 50",
        "ip -6 route change default via fd00:2::fe dev v2 metric 50"},
       {1, "v2", "10.2.0.254"},
       {1, "v2", "fd00:2::fe"}},
      {"it removed",
       {"ip route del default via 10.2.0.254 dev v2 metric 50",
        "ip -6 route del default via fd00:2::fe dev v2 metric 50"},
       {1, "v0", "10.1.0.1"},
       {1, "v0", "fd00:1::1"}},
      {"its link down", {"ip link set v0 down"}, {0, {}, {}}, {0, {}, {}}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // The last step sets v0 down and expects 0 for both families, though no route was deleted by
    // hand.
    ASSERT_NO_FATAL_FAILURE(Do(s.commands));
    ExpectRoute(kRouteKeyIpv4, s.v4);
    ExpectRoute(kRouteKeyIpv6, s.v6);
  }
}

TEST_F(RouteStateTest, RouteThroughNexthopObject) {
  // The first nexthop is added alone so a kernel without nexthop objects skips the test rather
  // than fails it.
  if (const auto failure = Sh("ip nexthop add id 7 via 10.1.0.1 dev v0")) {
    if (Unsupported(*failure)) GTEST_SKIP() << "no nexthop objects in this kernel: " << *failure;
    FAIL() << *failure;
  }
  // Routes that name only an nhid carry no device or router of their own; the expectations need
  // both resolved through objects 7 and 8.
  ASSERT_NO_FATAL_FAILURE(Do(
      {"ip nexthop add id 8 via fd00:2::1 dev v2", "ip route add default nhid 7", "ip -6 route add default nhid 8"}));
  ExpectRoute(kRouteKeyIpv4, {1, "v0", "10.1.0.1"});
  ExpectRoute(kRouteKeyIpv6, {1, "v2", "fd00:2::1"});
}

// A VPN's link carries the default route without a router; WireGuard's
// wg-quick puts that route into a table of its own and sends all traffic
// there with a rule, leaving the main table's default route as it was.
class VpnRouteTest : public RouteStateTest {
 protected:
  // tun0 is recorded before it is made, so TearDown removes it even if a later command fails.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RouteStateTest::SetUp());
    if (IsSkipped()) return;
    links_.push_back("tun0");
    ASSERT_NO_FATAL_FAILURE(
        Do({"ip tuntap add dev tun0 mode tun", "ip link set tun0 up", "ip addr add 10.200.0.2/32 dev tun0",
            "ip -6 addr add fd00:200::2/128 dev tun0 nodad"}));
  }
  // Rules name no device, so deleting the links would leave them; they are removed here for both
  // families before the base flushes routes and links, or later tests in the namespace would still
  // look up table 51820 or 100.
  void TearDown() override {
    if (testing::InPrivateNetns()) {
      for (const char* family : {"-4", "-6"}) {
        (void)Sh(std::string("ip ") + family + " rule del not fwmark 0xca6c table 51820 2>/dev/null; ip " + family +
                 " rule del table main suppress_prefixlength 0 2>/dev/null; ip " + family +
                 " rule del lookup 100 pref 1000 2>/dev/null; ip " + family + " route flush table 51820 2>/dev/null");
      }
    }
    // The base deletes links_ and flushes main and table 100 after the rules are gone.
    RouteStateTest::TearDown();
  }
};

TEST_F(VpnRouteTest, DefaultRouteOntoATunLink) {
  // A default route onto a tun link has no router, so router is expected to be nullopt.
  ASSERT_NO_FATAL_FAILURE(Do({"ip route add default dev tun0", "ip -6 route add default dev tun0"}));
  ExpectRoute(kRouteKeyIpv4, {1, "tun0", {}});
  ExpectRoute(kRouteKeyIpv6, {1, "tun0", {}});
  // The same link must classify as a VPN, tying the route test to classification.
  EXPECT_EQ(ClassifyNetworkInterface("tun0"), kClassifiedInterfaceVpn);
}

// The steps build on one another. A default in table 51820 changes nothing until a rule sends
// lookups there; the fwmark rule makes unmarked traffic reach tun0 first. Deleting it falls back
// to main's v0, because the suppress_prefixlength rule only ignores main's /0 answer for that
// rule's own lookup. A rule at pref 1000 is consulted before main's default one, so table 100's
// router wins.
TEST_F(VpnRouteTest, PolicyRoutedDefaultWinsOverTheMainTable) {
  struct Step {
    const char* name;
    std::vector<std::string> commands;
    Want v4, v6;
  };
  const Step steps[] = {
      {"main table only",
       {"ip route add default via 10.1.0.1 dev v0", "ip -6 route add default via fd00:1::1 dev v0"},
       {1, "v0", "10.1.0.1"},
       {1, "v0", "fd00:1::1"}},
      {"the VPN's table, not yet used",
       {"ip route add default dev tun0 table 51820", "ip -6 route add default dev tun0 table 51820"},
       {1, "v0", "10.1.0.1"},
       {1, "v0", "fd00:1::1"}},
      // The rules wg-quick adds: all unmarked traffic to the VPN's table;
      // the main table for everything but its default route.
      {"wg-quick's rules",
       {"ip -4 rule add not fwmark 0xca6c table 51820", "ip -4 rule add table main suppress_prefixlength 0",
        "ip -6 rule add not fwmark 0xca6c table 51820", "ip -6 rule add table main suppress_prefixlength 0"},
       {1, "tun0", {}},
       {1, "tun0", {}}},
      {"the VPN goes down",
       {"ip -4 rule del not fwmark 0xca6c table 51820", "ip -6 rule del not fwmark 0xca6c table 51820"},
       {1, "v0", "10.1.0.1"},
       {1, "v0", "fd00:1::1"}},
      {"a plain rule to another table with a router",
       {"ip route add default via 10.2.0.1 dev v2 table 100", "ip -6 route add default via fd00:2::1 dev v2 table 100",
        "ip -4 rule add lookup 100 pref 1000", "ip -6 rule add lookup 100 pref 1000"},
       {1, "v2", "10.2.0.1"},
       {1, "v2", "fd00:2::1"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_NO_FATAL_FAILURE(Do(s.commands));
    ExpectRoute(kRouteKeyIpv4, s.v4);
    ExpectRoute(kRouteKeyIpv6, s.v6);
  }
}

// Recorded before the attempt, so TearDown deletes wg0 even when it was only partly made; here any
// failure to create it skips, Unsupported or not.
TEST_F(VpnRouteTest, DefaultRouteOntoAWireGuardLink) {
  links_.push_back("wg0");
  if (const auto failure = Sh("ip link add wg0 type wireguard")) {
    GTEST_SKIP() << "no WireGuard in this kernel, the case is not run: " << *failure;
  }
  // IPv4 only: a main-table default through v0 and wg0's default behind the fwmark rule, so wg0
  // must win.
  ASSERT_NO_FATAL_FAILURE(
      Do({"ip link set wg0 up", "ip addr add 10.201.0.2/32 dev wg0", "ip route add default via 10.1.0.1 dev v0",
          "ip route add default dev wg0 table 51820", "ip -4 rule add not fwmark 0xca6c table 51820"}));
  ExpectRoute(kRouteKeyIpv4, {1, "wg0", {}});
  EXPECT_EQ(ClassifyNetworkInterface("wg0"), kClassifiedInterfaceVpn);
}

// No fixture: these keys must give 0 and clear both fields whatever routes the running system has.
// The lowercase key shows keys are matched case by case.
TEST(RouteStateKeyTest, UnknownKeyIsNoRoute) {
  for (const std::string_view key : {"", "State:/Network/Global/IPv5", "state:/network/global/ipv4"}) {
    RouteState got{"stale", "stale"};
    EXPECT_EQ(CopyRouteState(key, got), 0) << key;
    EXPECT_EQ(got.primary_interface, std::nullopt);
    EXPECT_EQ(got.router, std::nullopt);
  }
}

// ---- Classification ----

struct LinkCase {
  const char* name;                   // test name
  std::string link;                   // the link asked about
  // The remaining commands run only after the first succeeded.
  std::vector<std::string> commands;  // making it; the first may fail where the kernel lacks the kind
  // Expected ClassifyNetworkInterface result.
  int want;
};

// Lets gtest show a failing parameter by its name instead of a byte dump.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class ClassifyTest : public NetnsTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(ClassifyTest, RealLink) {
  const LinkCase& c = GetParam();
  // A veth as the lower link of those that need one.
  ASSERT_NO_FATAL_FAILURE(Veth("low0", "low1", 1));
  // Cases with no commands ask about lo, low0 or names with no link at all.
  if (!c.commands.empty()) {
    links_.push_back(c.link);
    // Only the first command creates the kind-specific link, so only its failure is checked for an
    // unsupported kind.
    if (const auto failure = Sh(c.commands.front())) {
      if (Unsupported(*failure)) GTEST_SKIP() << "the kernel lacks it: " << *failure;
      FAIL() << *failure;
    }
    // Builds the vector of the remaining commands from the iterator range.
    ASSERT_NO_FATAL_FAILURE(Do({c.commands.begin() + 1, c.commands.end()}));
  }
  EXPECT_EQ(ClassifyNetworkInterface(c.link), c.want);
}

// The 17-character name exceeds the kernel's 15-character limit for link names. Names such as
// sit9, gre9 and dummy0x differ from sit0, gre0 and dummy0, which the kernel may create on its own
// when those modules load.
const LinkCase kLinks[] = {
    {"Loopback", "lo", {}, kClassifiedInterfaceNone},
    {"UnknownName", "nosuchlink", {}, kClassifiedInterfaceNone},
    {"EmptyName", "", {}, kClassifiedInterfaceNone},
    {"OverlongName", "abcdefghijklmnopq", {}, kClassifiedInterfaceNone},
    {"Veth", "low0", {}, kClassifiedInterfaceVirtual},
    {"VethByAlternativeName",
     "uplink0",
     {"ip link property add dev low0 altname uplink0"},
     kClassifiedInterfaceVirtual},
    {"Bridge", "br0", {"ip link add br0 type bridge", "ip link set low0 master br0"}, kClassifiedInterfaceBridge},
    {"Bond", "bond0", {"ip link add bond0 type bond"}, kClassifiedInterfaceBridge},
    {"Vlan", "low0.5", {"ip link add link low0 name low0.5 type vlan id 5"}, kClassifiedInterfaceVirtual},
    {"Macvlan", "mv0", {"ip link add link low0 name mv0 type macvlan"}, kClassifiedInterfaceVirtual},
    {"Macvtap", "mvt0", {"ip link add link low0 name mvt0 type macvtap"}, kClassifiedInterfaceVirtual},
    {"Dummy", "dummy0x", {"ip link add dummy0x type dummy"}, kClassifiedInterfaceVirtual},
    {"Ifb", "ifb9", {"ip link add ifb9 type ifb"}, kClassifiedInterfaceVirtual},
    {"Sit", "sit9", {"ip link add sit9 type sit local 10.1.0.2 remote 10.9.0.1"}, kClassifiedInterfaceTunnel},
    {"Ipip", "ipip9", {"ip link add ipip9 type ipip local 10.1.0.2 remote 10.9.0.1"}, kClassifiedInterfaceTunnel},
    {"Gre", "gre9", {"ip link add gre9 type gre local 10.1.0.2 remote 10.9.0.1"}, kClassifiedInterfaceTunnel},
    {"Gretap",
     "gretap9",
     {"ip link add gretap9 type gretap local 10.1.0.2 remote 10.9.0.1"},
     kClassifiedInterfaceTunnel},
    {"Ip6tnl",
     "ip6tnl9",
     {"ip link add ip6tnl9 type ip6tnl local fd00:1::2 remote fd00:9::1"},
     kClassifiedInterfaceTunnel},
    {"Ip6gre",
     "ip6gre9",
     {"ip link add ip6gre9 type ip6gre local fd00:1::2 remote fd00:9::1"},
     kClassifiedInterfaceTunnel},
    {"Vxlan", "vx9", {"ip link add vx9 type vxlan id 9 dstport 4789 dev low0"}, kClassifiedInterfaceTunnel},
    {"Tun", "tun9", {"ip tuntap add tun9 mode tun"}, kClassifiedInterfaceVpn},
    {"Tap", "tap9", {"ip tuntap add tap9 mode tap"}, kClassifiedInterfaceVpn},
    {"WireGuard", "wg9", {"ip link add wg9 type wireguard"}, kClassifiedInterfaceVpn},
};

// The generator turns each LinkCase::name into the test name, for example
// Links/ClassifyTest.RealLink/Bridge, so the names must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Links, ClassifyTest, ::testing::ValuesIn(kLinks),
                         [](const ::testing::TestParamInfo<LinkCase>& p) { return std::string(p.param.name); });

// ---- Wi-Fi name ----

TEST_F(NetnsTest, WifiSsidOfLinksThatAreNoWifi) {
  ASSERT_NO_FATAL_FAILURE(Veth("v0", "v1", 1));
  links_.push_back("br0");
  // A bridge with no ports, as a second link that is not Wi-Fi.
  ASSERT_NO_FATAL_FAILURE(Do({"ip link add br0 type bridge"}));
  struct Case {
    std::string name;
    int want;
  };
  // Only the empty name gives kErrInterfaceEmpty; absent, over-long and NUL-containing names give
  // kErrNotWifi like real links that are not Wi-Fi.
  const Case cases[] = {
      {"", kErrInterfaceEmpty},
      {"lo", kErrNotWifi},
      {"v0", kErrNotWifi},
      {"br0", kErrNotWifi},
      {"nosuchlink", kErrNotWifi},
      {"abcdefghijklmnopq", kErrNotWifi},
      {std::string("v0\0x", 4), kErrNotWifi},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting at -1 shows that WifiSsid writes the error code.
    int err = -1;
    EXPECT_EQ(WifiSsid(c.name, &err), std::nullopt);
    EXPECT_EQ(err, c.want);
    // A null error pointer must also be accepted, with the same empty result.
    EXPECT_EQ(WifiSsid(c.name, nullptr), std::nullopt);
  }
}

}  // namespace
}  // namespace pulsevane::platform

namespace pulsevane::platform {
namespace {

// ---- The neighbour table ----

TEST_F(NetnsTest, NeighborHardwareAddressReadsTheNeighbourTable) {
  ASSERT_NO_FATAL_FAILURE(Veth("v0", "v1", 1));
  // v0 gets an extra subnet, 10.77/fd00:77, so that neighbours there are on-link. The permanent
  // and reachable entries carry a hardware address; the failed entry has none.
  ASSERT_NO_FATAL_FAILURE(Do({"ip addr add 10.77.0.2/24 dev v0", "ip -6 addr add fd00:77::2/64 dev v0 nodad",
                              "ip neigh replace 10.77.0.1 lladdr 02:00:00:00:77:01 dev v0 nud permanent",
                              "ip neigh replace fd00:77::1 lladdr 02:00:00:00:77:06 dev v0 nud reachable",
                              "ip neigh replace 10.77.0.9 dev v0 nud failed"}));
  using Mac = std::vector<std::uint8_t>;
  // The result is the raw six bytes, not the colon-separated text.
  EXPECT_EQ(NeighborHardwareAddress("v0", "10.77.0.1"), (Mac{0x02, 0, 0, 0, 0x77, 0x01}));
  EXPECT_EQ(NeighborHardwareAddress("v0", "fd00:77::1"), (Mac{0x02, 0, 0, 0, 0x77, 0x06}));
  // Not there, not resolved, on another link, or not an address.
  for (const auto& [link, address] : std::vector<std::pair<std::string, std::string>>{
           {"v0", "10.77.0.5"}, {"v0", "10.77.0.9"}, {"v1", "10.77.0.1"}, {"lo", "10.77.0.1"},
           {"nosuchlink", "10.77.0.1"}, {"v0", "gateway"}, {"", "10.77.0.1"}}) {
    // Covers an absent entry (.5), a failed one (.9), the right address on the wrong link (v1,
    // lo), an unknown link, an address that does not parse, and an empty link name.
    EXPECT_EQ(NeighborHardwareAddress(link, address), std::nullopt) << link << " " << address;
  }
}

// ---- The interface list ----

TEST_F(NetnsTest, InterfaceByNameReadsTheKernelsLink) {
  ASSERT_NO_FATAL_FAILURE(Veth("v0", "v1", 1));
  // Taking v1 down drops v0's carrier while v0 stays administratively up.
  ASSERT_NO_FATAL_FAILURE(Do({"ip link set v0 address 02:11:22:33:44:55 mtu 1400", "ip link set v1 down"}));
  links_.push_back("br0");
  ASSERT_NO_FATAL_FAILURE(Do({"ip link add br0 type bridge"}));

  auto v0 = InterfaceByName("v0");
  ASSERT_TRUE(v0) << v0.error().message();
  EXPECT_EQ(v0->name, "v0");
  // lo is created first in a new namespace and takes index 1, as checked below, so any other link
  // is above 1.
  EXPECT_GT(v0->index, 1);
  EXPECT_EQ(v0->mtu, 1400);
  EXPECT_EQ(v0->hardware_addr, (std::vector<std::uint8_t>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_TRUE(v0->up);
  EXPECT_TRUE(v0->broadcast);
  EXPECT_TRUE(v0->multicast);
  EXPECT_FALSE(v0->loopback);
  // Not running while the carrier is down, because the peer is down.
  EXPECT_FALSE(v0->running);  // its peer is down

  auto lo = InterfaceByName("lo");
  ASSERT_TRUE(lo) << lo.error().message();
  EXPECT_EQ(lo->index, 1);
  EXPECT_TRUE(lo->loopback);
  EXPECT_TRUE(lo->hardware_addr.empty());  // only zeros

  auto br0 = InterfaceByName("br0");
  ASSERT_TRUE(br0) << br0.error().message();
  // A new bridge is not set up and so is down, yet it already has a six-byte hardware address.
  EXPECT_FALSE(br0->up);
  EXPECT_EQ(br0->hardware_addr.size(), 6u);

  for (const std::string name : {"nosuchlink", "", "abcdefghijklmnopq"}) {
    auto none = InterfaceByName(name);
    ASSERT_FALSE(none) << name;
    // All three invalid names must give this exact message.
    EXPECT_EQ(none.error().message(), "no such network interface") << name;
  }
}

}  // namespace
}  // namespace pulsevane::platform
