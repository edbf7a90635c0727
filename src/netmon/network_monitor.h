#pragma once
// The network monitor: what the computer's network looks like now, and a
// broadcaster that tells the connection monitor when that picture changes.
//
// It computes the current NetworkState on demand (the default route's
// interface and gateway, the interface's kind, the Wi-Fi name, whether a VPN
// carries the route and, when the user allows it, the public address and the
// provider), and while it runs it turns the system's change notifications
// into a new state that it publishes, but only when it differs from the last.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "comm/broadcaster.h"
#include "comm/context.h"
#include "config/config.h"
#include "netmon/ip.h"
#include "netmon/network_state.h"
#include "platform/interfaces.h"
#include "platform/network.h"
#include "utils/error.h"

namespace pulsevane::netmon {

inline constexpr utils::ErrorId kErrDefaultRouteNotFound{"no default IPv4/IPv6 route was found"};
inline constexpr utils::ErrorId kErrDefaultGwNotFound{"default gateway not found"};
inline constexpr utils::ErrorId kErrNotWirelessInterface{"provided network interface is not of wireless type"};

// What the connection monitor needs of a network monitor. Both operations
// run on the calling coroutine's executor, which must run one handler at a
// time (a strand).
class NetworkMonitor : public config::UpdateSubscriber {
 public:
  ~NetworkMonitor() override = default;

  // A fresh snapshot. On failure the error comes with the empty state.
  virtual boost::asio::awaitable<std::pair<NetworkState, std::optional<utils::Error>>> CurrentState(
      comm::Context ctx) = 0;

  // Watches for changes until ctx ends (or the system's watcher fails),
  // publishing each new state that differs from the last one. The first
  // state it computes is not published.
  virtual boost::asio::awaitable<void> Start(comm::Context ctx) = 0;

  // Subscribers are told of every change (the value is the new state).
  comm::Broadcaster<NetworkState>& Changes() { return changes_; }

 protected:
  comm::Broadcaster<NetworkState> changes_;
};

// The operating system's side of the monitor. Every member is called on a
// worker thread (they may block briefly); tests replace them.
struct NetworkSystem {
  std::function<int(std::string_view key, platform::RouteState& out)> copy_route_state = platform::CopyRouteState;
  std::function<utils::Result<platform::InterfaceInfo>(std::string_view name)> interface_by_name =
      platform::InterfaceByName;
  std::function<int(std::string_view name)> classify_network_interface = platform::ClassifyNetworkInterface;
  std::function<std::optional<std::string>(std::string_view name, int* err)> wifi_ssid = platform::WifiSsid;
  std::function<std::unique_ptr<platform::NetworkChangeWatcher>()> new_watcher = platform::NewNetworkChangeWatcher;
  std::function<std::optional<std::vector<std::uint8_t>>(std::string_view name, std::string_view address)>
      neighbor_hardware_address = platform::NeighborHardwareAddress;
};

// Where the public address and the provider are asked for.
struct PublicIpService {
  std::string url;      // an https URL with the path "/"
  std::string ca_file;  // an extra trusted authority (PEM), for tests; empty: the system's only
};
// The build's service: "https://" + the maker's API host + "/".
PublicIpService DefaultPublicIpService();

// The monitor on the real system.
class SystemNetworkMonitor final : public NetworkMonitor {
 public:
  using Option = std::function<void(SystemNetworkMonitor&)>;

  boost::asio::awaitable<std::pair<NetworkState, std::optional<utils::Error>>> CurrentState(
      comm::Context ctx) override;
  boost::asio::awaitable<void> Start(comm::Context ctx) override;

  // Copies the configuration's ResolveExternalInfo; the next computation
  // uses it.
  void OnConfigUpdate(const config::Config& c) override;
  bool IsResolveExternalInfo() const;

  // How many states the watch loop has computed (its first included).
  std::uint64_t Computations() const;

  // The public address and the provider's name, from the public-address
  // service: one HTTPS GET with a 3 s limit, no redirects followed.
  boost::asio::awaitable<utils::Result<std::pair<IP, std::string>>> ResolveExternalInfo(comm::Context ctx);

 private:
  friend std::shared_ptr<SystemNetworkMonitor> New(std::initializer_list<Option> options);
  friend Option WithResolveExternalInfo(bool flag);
  friend Option WithNetworkSystem(NetworkSystem system);
  friend Option WithPublicIpService(PublicIpService service);

  mutable std::mutex cfgmu_;
  bool resolve_external_info_ = false;  // guarded by cfgmu_
  NetworkSystem system_;
  PublicIpService public_ip_ = DefaultPublicIpService();
  std::atomic<std::uint64_t> computations_{0};
};

std::shared_ptr<SystemNetworkMonitor> New(std::initializer_list<SystemNetworkMonitor::Option> options = {});
SystemNetworkMonitor::Option WithResolveExternalInfo(bool flag);
// Replaces the operating system's side (tests).
SystemNetworkMonitor::Option WithNetworkSystem(NetworkSystem system);
SystemNetworkMonitor::Option WithPublicIpService(PublicIpService service);

// The default route's interface and gateway. Tries the IPv4 route, then the
// IPv6 route; the first whose interface is known and whose router (if it
// names one) is an address is the answer. A route without a router (a
// VPN's point-to-point link, PPP) gives its interface and an empty gateway.
// Errors: "read <key> from SystemConfiguration dynamic store" when the
// system could not be asked; otherwise the last problem met ("resolve
// primary interface …", "parse default gateway …" wrapping
// kErrDefaultGwNotFound), or kErrDefaultRouteNotFound.
utils::Result<std::pair<platform::InterfaceInfo, IP>> DefaultRoute(const NetworkSystem& system);

// The monitor's kinds for the system's interface codes.
NetInterfaceType ClassifyInterface(const NetworkSystem& system, std::string_view name);

// Whether the interface's name is one VPN software gives its interfaces
// (utun4, wg0, tailscale0, myvpn1, …). A state's VPNActive is also set when
// the system classifies the interface as a VPN carrier (kNitVpn: tun,
// WireGuard, PPP, IPsec links), whatever its name.
bool IsVpnByName(std::string_view name);

// The name of the Wi-Fi network the interface is associated with.
utils::Result<std::string> GetWifiSsid(const NetworkSystem& system, std::string_view name);

// The answer of the public-address service: its "PublicIP" (empty when it
// is no address) and "ISP" members, matched without regard to case.
utils::Result<std::pair<IP, std::string>> ParsePublicIpAnswer(std::string_view body);

// The interface record the snapshot stores.
InterfaceRecord ToInterfaceRecord(const platform::InterfaceInfo& info);

// The default gateway's address, for the diagnostics (the system's side
// as it is, or the one given). A default route without a router is
// kErrDefaultGwNotFound here, though the state names its interface.
utils::Result<IP> DefaultGateway();
utils::Result<IP> DefaultGateway(const NetworkSystem& system);

}  // namespace pulsevane::netmon
