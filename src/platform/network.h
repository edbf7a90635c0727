#pragma once
// What the network monitor asks of the operating system: the default route,
// the kind of an interface, the Wi-Fi network's name, and a watcher that
// reports every change of the network configuration. Plain operations with
// integer result codes; each system has its own files (linux/ today).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pulsevane::platform {

// The keys CopyRouteState understands: the default route of one family.
inline constexpr std::string_view kRouteKeyIpv4 = "State:/Network/Global/IPv4";
inline constexpr std::string_view kRouteKeyIpv6 = "State:/Network/Global/IPv6";

struct RouteState {
  std::optional<std::string> primary_interface;  // the default route's interface
  std::optional<std::string> router;             // its gateway's address as text
};
// The default route named by `key` (on Linux, the route the kernel would use
// toward the internet, policy routing included): 1 found (either part of
// `out` may still be missing; a route straight onto a point-to-point link,
// as VPNs and PPP set up, has no router), 0 no such route (or an unknown
// key), -1 the system could not be asked. `out` is reset first.
int CopyRouteState(std::string_view key, RouteState& out);

// The kinds ClassifyNetworkInterface tells apart.
enum ClassifiedInterface : int {
  kClassifiedInterfaceNone = 0,  // anything else, or not found
  kClassifiedInterfaceEthernet = 1,
  kClassifiedInterfaceWiFi = 2,
  kClassifiedInterfaceCellular = 3,
  kClassifiedInterfaceVpn = 4,  // a link that carries a VPN (the state's VPNActive follows it)
  kClassifiedInterfaceBridge = 5,
  kClassifiedInterfaceVirtual = 6,
  kClassifiedInterfaceTunnel = 7,
};
int ClassifyNetworkInterface(std::string_view name);

// Error codes of WifiSsid.
inline constexpr int kErrInterfaceEmpty = 1;    // no name given
inline constexpr int kErrNotWifi = 2;           // no Wi-Fi interface of that name
inline constexpr int kErrWifiNotAvailable = 3;  // not associated, or no name
// The name of the Wi-Fi network the interface is associated with; `err`
// (may be null) gets 0 on success.
std::optional<std::string> WifiSsid(std::string_view name, int* err);

// The link-layer address the system's neighbour table holds for `address`
// (an IPv4 or IPv6 address as text) on the interface `name`: none when it
// holds none there (or only an entry that failed or is not resolved yet),
// or the system could not be asked.
std::optional<std::vector<std::uint8_t>> NeighborHardwareAddress(std::string_view name, std::string_view address);

// Follows the system's network configuration on a thread of its own.
class NetworkChangeWatcher {
 public:
  virtual ~NetworkChangeWatcher() = default;
  // Blocks the calling thread until stopped, calling `go_network_changed` on it
  // for every notification (it must not block). Result: 0 ended after a
  // stop; 1 the notification source could not be created; 2 or 3 it could
  // not be subscribed; 4 it failed while watching.
  virtual int WatchNetworkChanges(const std::function<void()>& go_network_changed) = 0;
  // Any thread, never waits. Makes a running watch return; a stop that comes
  // before the watch began is remembered, and that watch returns 0 at once.
  virtual void StopNetworkChanges() = 0;
};
std::unique_ptr<NetworkChangeWatcher> NewNetworkChangeWatcher();

}  // namespace pulsevane::platform
