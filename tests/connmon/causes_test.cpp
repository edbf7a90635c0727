/*
 * Checks NameCause, which takes the network state from the start of an outage, the state after it,
 * the diagnosis and the outage's length, and returns a cause name or an empty string. Each case
 * builds both states from separate Home() calls and changes only the after-state, and a last check
 * gives an empty before-state.
 */
#include "connmon/causes.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace pulsevane::connmon {
namespace {

using namespace std::chrono_literals;

// Sets every field a case varies. Each call makes its own InterfaceRecord, so the before-state and
// the after-state never share an interface object.
netmon::NetworkState Home() {
  netmon::NetworkState s;
  auto iface = std::make_shared<netmon::InterfaceRecord>();
  iface->index = 3;
  iface->name = "wlan0";
  s.default_iface = iface;
  s.iface_type = netmon::kNitWiFi;
  s.ssid = "Home";
  s.default_gateway = *netmon::IP::Parse("192.168.1.1");
  s.gateway_hardware_addr = {0x02, 0, 0, 0, 0, 1};
  s.public_ip = *netmon::IP::Parse("203.0.113.5");
  return s;
}

TEST(NameCauseTest, FromBeforeAndAfter) {
  struct Case {
    const char* name;
    std::function<void(netmon::NetworkState&)> change;  // to the after-state
    records::DiagStatus diagnosis;
    std::chrono::nanoseconds length;
    std::string_view want;
  };
  // Copies the default interface, index 3 included, and renames only the copy, so the case differs
  // from Home() in the interface name alone.
  const auto renamed = [](const char* name) {
    return [name](netmon::NetworkState& s) {
      auto iface = std::make_shared<netmon::InterfaceRecord>(*s.default_iface);
      iface->name = name;
      s.default_iface = iface;
    };
  };
  // With nothing changed, length and diagnosis decide: 20 s gives no cause, 3 min names a router
  // restart, 1 h gives none again, and a 3 min DNS failure gives none. A changed Wi-Fi, interface,
  // gateway address or VPN names a network switch even at 10 s.
  const Case cases[] = {
      {"nothing changed, short", [](auto&) {}, records::kDiagLocalNetworkFailure, 20s, ""},
      {"nothing changed, a restart's length", [](auto&) {}, records::kDiagLocalNetworkFailure, 3min,
       records::kCauseRouterRestarted},
      {"a restart's length, but DNS failed", [](auto&) {}, records::kDiagStatusDnsFailed, 3min, ""},
      {"gateway unreachable for an hour", [](auto&) {}, records::kDiagLocalNetworkFailure, 1h, ""},
      {"new public address", [](auto& s) { s.public_ip = *netmon::IP::Parse("198.51.100.7"); },
       records::kDiagConnectivityFailure, 30s, records::kCauseProviderReconnected},
      {"public address not looked up after", [](auto& s) { s.public_ip = {}; }, records::kDiagConnectivityFailure,
       30s, ""},
      {"another router at the same address",
       [](auto& s) {
         // A new hardware address behind the same gateway address, together with a new public
         // address, names a reset rather than a restart.
         s.gateway_hardware_addr = {0x02, 0, 0, 0, 0, 2};
         s.public_ip = *netmon::IP::Parse("198.51.100.7");
       },
       records::kDiagLocalNetworkFailure, 3min, records::kCauseRouterReset},
      {"router's address unknown after", [](auto& s) { s.gateway_hardware_addr.clear(); },
       records::kDiagLocalNetworkFailure, 3min, records::kCauseRouterRestarted},
      {"another Wi-Fi", [](auto& s) { s.ssid = "Café"; }, records::kDiagLocalNetworkFailure, 3min,
       records::kCauseSwitchedNetworks},
      {"another interface", renamed("eth0"), records::kDiagConnectivityFailure, 10s, records::kCauseSwitchedNetworks},
      {"a VPN came up", [](auto& s) { s.vpn_active = true; }, records::kDiagConnectivityFailure, 10s,
       records::kCauseSwitchedNetworks},
      {"another gateway address", [](auto& s) { s.default_gateway = *netmon::IP::Parse("10.0.0.1"); },
       records::kDiagConnectivityFailure, 10s, records::kCauseSwitchedNetworks},
      {"no default interface after", [](auto& s) { s.default_iface = nullptr; }, records::kDiagLocalNetworkFailure,
       3min, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    netmon::NetworkState after = Home();
    c.change(after);
    EXPECT_EQ(NameCause(Home(), after, c.diagnosis, c.length), c.want);
  }
  // Nothing known of the network as the outage began.
  EXPECT_EQ(NameCause(netmon::NetworkState{}, Home(), records::kDiagLocalNetworkFailure, 3min), "");
}

}  // namespace
}  // namespace pulsevane::connmon
