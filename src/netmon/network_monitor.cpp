/*
 * Builds a NetworkState from the operating system's side and republishes it when notifications say
 * the network changed. CurrentState runs ReadSystem on a worker thread under a five-second limit
 * and turns the route, interface kind, Wi-Fi name and gateway hardware address into a state. When
 * the configuration allows it, CurrentState adds the public address and provider from one HTTPS
 * request. Start computes a first state, recomputes on each watcher notice, and broadcasts only
 * states that differ from the last. The free functions wrap the NetworkSystem hooks, which New's
 * options can replace.
 */
#include "netmon/network_monitor.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <cstdio>
#include <thread>

#include "comm/offload.h"
#include "comm/watcher_thread.h"
#include "utils/json_read.h"
#include "utils/logger.h"
#include "utils/service_hosts.h"
#include "webclient/http_get.h"

namespace pulsevane::netmon {

namespace asio = boost::asio;
using utils::Error;
using utils::Fail;
using utils::Result;

namespace {

const utils::Logger& Log() {
  static const utils::Logger kLogger = utils::GetLogger();
  return kLogger;
}

// How long the system's side may take to describe the route and the
// interface; a kernel that does not answer in that time gives no state.
constexpr auto kSystemLimit = std::chrono::seconds(5);
// The public-address lookup's whole time limit.
constexpr auto kPublicIpLimit = std::chrono::seconds(3);
// The largest answer of the public-address service that is read.
constexpr std::size_t kPublicIpBodyLimit = 64 * 1024;
// How long a stopped watcher may take to report its end.
constexpr auto kWatcherStopLimit = std::chrono::seconds(5);

// Sent as the User-Agent of the public-address request.
constexpr std::string_view kExternalInfoUserAgent = "PulseVane/2.3 (external_info)";

// A text in double quotes with quotes, backslashes and control characters
// escaped, as errors quote names and addresses.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control characters and DEL become \xNN; byte 0x1b gives \x1b, which with its NUL
        // fits buf's five chars. Bytes of 0x80 and up pass unchanged.
        if (u < 0x20 || u == 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast keeps a negative char out of tolower, whose argument must fit unsigned char or be
  // EOF.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What the system's side tells of the network, gathered in one go on a
// worker thread.
struct SystemView {
  // Set only when error is not; on an error the other fields keep their defaults.
  std::optional<std::pair<platform::InterfaceInfo, IP>> route;
  std::optional<Error> error;
  NetInterfaceType kind = kNitUnknown;
  std::string ssid;
  std::vector<std::uint8_t> gateway_mac;
};

// Calls the hooks in order: route, then kind, then the SSID (only for Wi-Fi), then the gateway's
// hardware address (only when a gateway exists). A failed SSID or MAC lookup leaves that field
// empty, not an error.
SystemView ReadSystem(const NetworkSystem& system) {
  SystemView view;
  auto route = DefaultRoute(system);
  if (!route) {
    view.error = route.error();
    return view;
  }
  view.kind = ClassifyInterface(system, route->first.name);
  if (view.kind == kNitWiFi) {
    // Without a name the state simply has none.
    if (auto ssid = GetWifiSsid(system, route->first.name)) view.ssid = std::move(*ssid);
  }
  // This hook is checked for an empty std::function before the call; the others are called
  // directly.
  if (!route->second.Empty() && system.neighbor_hardware_address) {
    if (auto mac = system.neighbor_hardware_address(route->first.name, route->second.String())) {
      view.gateway_mac = std::move(*mac);
    }
  }
  view.route = std::move(*route);
  return view;
}

}  // namespace

PublicIpService DefaultPublicIpService() { return {"https://" + std::string(utils::kApiHost) + "/", ""}; }

InterfaceRecord ToInterfaceRecord(const platform::InterfaceInfo& info) {
  InterfaceRecord r;
  r.index = info.index;
  r.mtu = info.mtu;
  r.name = info.name;
  r.hardware_addr = info.hardware_addr;
  if (info.up) r.flags |= kFlagUp;
  if (info.broadcast) r.flags |= kFlagBroadcast;
  if (info.loopback) r.flags |= kFlagLoopback;
  if (info.point_to_point) r.flags |= kFlagPointToPoint;
  if (info.multicast) r.flags |= kFlagMulticast;
  if (info.running) r.flags |= kFlagRunning;
  return r;
}

Result<std::pair<platform::InterfaceInfo, IP>> DefaultRoute(const NetworkSystem& system) {
  std::optional<Error> remembered;
  for (const std::string_view key : {platform::kRouteKeyIpv4, platform::kRouteKeyIpv6}) {
    platform::RouteState state;
    // A negative status abandons both keys at once; 0 means the key holds no route.
    const int status = system.copy_route_state(key, state);
    if (status < 0) return Fail("read " + std::string(key) + " from SystemConfiguration dynamic store");
    // A state without a primary interface is skipped without recording a problem.
    if (status == 0 || !state.primary_interface) continue;
    auto iface = system.interface_by_name(*state.primary_interface);
    if (!iface) {
      // Later problems overwrite earlier ones. If the IPv4 interface is unknown and the IPv6 key
      // is absent, the IPv4 resolve error is returned.
      remembered = Error("resolve primary interface " + Quote(*state.primary_interface) + ": " +
                         iface.error().message());
      continue;
    }
    // A route straight onto its link (a VPN's tun or WireGuard link, PPP)
    // has no router: its interface carries the traffic all the same.
    if (!state.router) return std::pair{std::move(*iface), IP{}};
    auto gw = IP::Parse(*state.router);
    if (!gw) {
      remembered = Error(kErrDefaultGwNotFound).Wrap("parse default gateway " + Quote(*state.router));
      continue;
    }
    return std::pair{std::move(*iface), std::move(*gw)};
  }
  if (remembered) return Fail(std::move(*remembered));
  return Fail(kErrDefaultRouteNotFound);
}

// Codes outside the listed ones map to kNitUnknown.
NetInterfaceType ClassifyInterface(const NetworkSystem& system, std::string_view name) {
  switch (system.classify_network_interface(name)) {
    case platform::kClassifiedInterfaceEthernet:
      return kNitEthernet;
    case platform::kClassifiedInterfaceWiFi:
      return kNitWiFi;
    case platform::kClassifiedInterfaceCellular:
      return kNitCellular;
    case platform::kClassifiedInterfaceVpn:
      return kNitVpn;
    case platform::kClassifiedInterfaceBridge:
      return kNitBridge;
    case platform::kClassifiedInterfaceVirtual:
      return kNitVirtual;
    case platform::kClassifiedInterfaceTunnel:
      return kNitTunnel;
    default:
      return kNitUnknown;
  }
}

bool IsVpnByName(std::string_view name) {
  const std::string n = Lower(name);
  static constexpr std::string_view kPrefixes[] = {"wg",        "utun", "nordlynx", "gpd",  "cscotun",
                                                   "tailscale", "zt",   "mullvad",  "ovpn", "ipsec"};
  // Matching ignores case: "UTUN3" and "WG0" match, "en0" does not. "vpn" and "wireguard" match
  // anywhere in the name.
  for (const auto p : kPrefixes) {
    if (n.starts_with(p)) return true;
  }
  return n.find("vpn") != std::string::npos || n.find("wireguard") != std::string::npos;
}

Result<std::string> GetWifiSsid(const NetworkSystem& system, std::string_view name) {
  if (name.empty()) return Fail("interface name must not be empty");
  int code = 0;
  std::optional<std::string> ssid = system.wifi_ssid(name, &code);
  // The code decides first; a zero code with no name, or with an empty name, is still a failure.
  switch (code) {
    case 0:
      if (!ssid) return Fail("Unhandled error when getting SSID");
      if (ssid->empty()) return Fail("SSID for Wi-Fi interface " + Quote(name) + " is unavailable");
      return std::move(*ssid);
    case platform::kErrInterfaceEmpty:
      return Fail("Passed empty interface to WIFI function");
    case platform::kErrNotWifi:
      return Fail(kErrNotWirelessInterface);
    case platform::kErrWifiNotAvailable:
      return Fail("Wi-Fi SSID is unavailable");
    default: return Fail("Unhandled error when getting SSID: " + std::to_string(code));
  }
}

Result<std::pair<IP, std::string>> ParsePublicIpAnswer(std::string_view body) {
  auto v = utils::json::Parse(body);
  if (!v) return Fail(v.error());
  std::string public_ip;
  std::string isp;
  const utils::json::Field fields[] = {
      {"PublicIP", [&](const boost::json::value& x) { return utils::json::ReadString(x, public_ip); }},
      {"ISP", [&](const boost::json::value& x) { return utils::json::ReadString(x, isp); }},
  };
  if (auto r = utils::json::ReadObject(*v, fields); !r) return Fail(r.error());
  // An answer that names no address leaves the address empty.
  IP ip = IP::Parse(public_ip).value_or(IP{});
  return std::pair{std::move(ip), std::move(isp)};
}

// A default NetworkSystem uses the platform functions.
Result<IP> DefaultGateway() { return DefaultGateway(NetworkSystem{}); }

Result<IP> DefaultGateway(const NetworkSystem& system) {
  auto route = DefaultRoute(system);
  if (!route) return Fail(route.error());
  // A route without a router fails here, though CurrentState still accepts that route.
  if (route->second.Empty()) return Fail(kErrDefaultGwNotFound);
  return std::move(route->second);
}

std::shared_ptr<SystemNetworkMonitor> New(std::initializer_list<SystemNetworkMonitor::Option> options) {
  auto m = std::make_shared<SystemNetworkMonitor>();
  // Options run in order, so a later option overrides an earlier one.
  for (const auto& o : options) o(*m);
  return m;
}

SystemNetworkMonitor::Option WithResolveExternalInfo(bool flag) {
  return [flag](SystemNetworkMonitor& m) {
    // Locked because OnConfigUpdate writes the same flag.
    std::lock_guard lock(m.cfgmu_);
    m.resolve_external_info_ = flag;
  };
}

SystemNetworkMonitor::Option WithNetworkSystem(NetworkSystem system) {
  // system_ and public_ip_ are set without a lock, so these options belong before CurrentState or
  // Start runs.
  return [system = std::move(system)](SystemNetworkMonitor& m) { m.system_ = system; };
}

SystemNetworkMonitor::Option WithPublicIpService(PublicIpService service) {
  return [service = std::move(service)](SystemNetworkMonitor& m) { m.public_ip_ = service; };
}

void SystemNetworkMonitor::OnConfigUpdate(const config::Config& c) {
  Log().Debug("NetworkMonitor:OnConfigUpdate");
  std::lock_guard lock(cfgmu_);
  resolve_external_info_ = c.resolve_external_info;
}

bool SystemNetworkMonitor::IsResolveExternalInfo() const {
  std::lock_guard lock(cfgmu_);
  return resolve_external_info_;
}

std::uint64_t SystemNetworkMonitor::Computations() const { return computations_.load(); }

asio::awaitable<Result<std::pair<IP, std::string>>> SystemNetworkMonitor::ResolveExternalInfo(comm::Context ctx) {
  utils::HttpHeaders headers;
  headers.Set("Cache-Control", "no-cache");
  headers.Set("User-Agent", kExternalInfoUserAgent);
  const webclient::HttpGetOptions options{
      .timeout = kPublicIpLimit,
      .body_limit = kPublicIpBodyLimit,
      .ca_file = public_ip_.ca_file.empty() ? nullptr : public_ip_.ca_file.c_str(),
  };
  auto answer = co_await webclient::HttpGet(ctx, public_ip_.url, headers, options);
  if (!answer) co_return Fail(answer.error());
  // Non-200 answers and answers cut at the body limit fail before any parsing.
  if (answer->status != 200) co_return Fail("returned status " + std::to_string(answer->status) + " is not 200");
  if (answer->truncated) co_return Fail("the answer is larger than " + std::to_string(kPublicIpBodyLimit) + " bytes");
  co_return ParsePublicIpAnswer(answer->body);
}

asio::awaitable<std::pair<NetworkState, std::optional<Error>>> SystemNetworkMonitor::CurrentState(
    comm::Context ctx) {
  // A child context with its own deadline; cancel releases it as soon as the read is done.
  auto [limit_ctx, cancel] = comm::WithTimeout(ctx, kSystemLimit);
  const NetworkSystem system = system_;
  // The lambda carries its own copy of the hooks, so the worker thread reads no member of this
  // object.
  auto read = [system] { return ReadSystem(system); };
  std::optional<SystemView> view = co_await comm::Offload(limit_ctx, read);
  cancel();
  if (!view) {
    // No view means the read was cut short: the parent's error if it ended, otherwise the
    // five-second limit.
    co_return std::pair{NetworkState{}, ctx.Err().value_or(Error("reading the network state timed out"))};
  }
  if (view->error) co_return std::pair{NetworkState{}, std::move(view->error)};

  NetworkState s;
  auto& [info, gateway] = *view->route;
  s.default_iface = std::make_shared<const InterfaceRecord>(ToInterfaceRecord(info));
  s.iface_type = view->kind;
  s.default_gateway = std::move(gateway);
  s.ssid = std::move(view->ssid);
  s.gateway_hardware_addr = std::move(view->gateway_mac);
  // Either test alone sets the flag: a "wg0" the system calls Ethernet counts, as does any name
  // the system classifies as VPN.
  s.vpn_active = IsVpnByName(info.name) || view->kind == kNitVpn;
  if (IsResolveExternalInfo()) {
    // Uses ctx, not limit_ctx, which is already cancelled; the request has its own three-second
    // limit.
    auto external = co_await ResolveExternalInfo(ctx);
    if (external) {
      s.public_ip = std::move(external->first);
      s.isp = std::move(external->second);
    } else {
      // A failed lookup is only logged, and the state keeps an empty public address. The
      // attributes are built only if the debug line is emitted.
      Log().Debug("Can't resolve user external info.", [&] { return utils::Attrs{{"error", external.error()}}; });
    }
  }
  co_return std::pair{std::move(s), std::nullopt};
}

asio::awaitable<void> SystemNetworkMonitor::Start(comm::Context ctx) {
  // Awaited on its own: GCC 12 miscompiles a co_await among the temporaries
  // of a longer expression.
  const auto ex = co_await asio::this_coro::executor;
  // Converted to a shared_ptr so both lambdas below hold the watcher.
  std::shared_ptr<platform::NetworkChangeWatcher> watcher = system_.new_watcher();
  // One pending change at most: a burst of notifications while a state is
  // computed costs one more computation. The watcher ends with a stop.
  comm::Watched<char> watched(
      ctx, ex, 1,
      [watcher](const comm::Watched<char>::Offer& offer) {
        // Each notification offers 0; only the wake-up matters, not the value.
        return watcher->WatchNetworkChanges([&offer] { offer(0); });
      },
      [watcher] { watcher->StopNetworkChanges(); },
      {.not_stopped = "Network watcher did not stop in time.", .failed = "Network watcher stopped with error."});

  NetworkState last;
  {
    // The first state is the baseline and is never published; on an error the empty state becomes
    // the baseline.
    auto [state, err] = co_await CurrentState(ctx);
    ++computations_;
    last = std::move(state);
  }
  Log().Debug("Network monitor start");

  using Woken = comm::Watched<char>::Woken;
  for (;;) {
    auto wake = co_await watched.Next();
    if (wake.kind != Woken::kNotice) break;  // the run's end, or the watcher's
    auto [state, err] = co_await CurrentState(ctx);
    ++computations_;
    // The next Next() then reports the end and the loop breaks.
    if (ctx.Done()) continue;  // a state cut short by the stop is no change
    if (!state.Equal(last)) {
      // last is copied before state is moved into the broadcast.
      last = state;
      changes_.NotifyAll(std::move(state));
    }
  }
  // Stops the watcher and waits up to five seconds for it to report its end.
  co_await watched.Finish(kWatcherStopLimit);
  Log().Debug("Network Monitor finished.");
}

}  // namespace pulsevane::netmon
