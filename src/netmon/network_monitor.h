#pragma once
// What the connection monitor needs from the network monitor: the current
// network snapshot on demand, a broadcaster that signals every change, a
// watch loop, and the configuration it follows.

#include <memory>
#include <optional>
#include <utility>

#include "comm/broadcaster.h"
#include "comm/context.h"
#include "config/config.h"
#include "netmon/ip.h"
#include "netmon/network_state.h"
#include "utils/error.h"

namespace pulsevane::netmon {

inline constexpr utils::ErrorId ErrDefaultRouteNotFound{"no default IPv4/IPv6 route was found"};
inline constexpr utils::ErrorId ErrDefaultGWNotFound{"default gateway not found"};
inline constexpr utils::ErrorId ErrNotWirelessInterface{"provided network interface is not of wireless type"};

class NetworkMonitor : public config::UpdateSubscriber {
 public:
  ~NetworkMonitor() override = default;

  // A fresh snapshot. On failure the error comes with the state built so far
  // (the empty state when nothing could be read).
  virtual std::pair<NetworkState, std::optional<utils::Error>> CurrentState(const comm::Context& ctx) = 0;

  // Watches for changes until ctx ends, publishing each new state that
  // differs from the last one. Blocks the calling thread.
  virtual void Start(const comm::Context& ctx) = 0;

  // Subscribers are told of every change (the value is the new state).
  comm::Broadcaster<NetworkState>& Changes() { return changes_; }

 protected:
  comm::Broadcaster<NetworkState> changes_;
};

// A network monitor that knows nothing of the system: it reports the empty
// state and never announces a change. Used where no platform watcher exists.
class StaticNetworkMonitor final : public NetworkMonitor {
 public:
  std::pair<NetworkState, std::optional<utils::Error>> CurrentState(const comm::Context& ctx) override;
  void Start(const comm::Context& ctx) override;
  void OnConfigUpdate(const config::Config& c) override;
};

// The default gateway's address, for the diagnostics. Fails with
// ErrDefaultRouteNotFound when no default route is known.
utils::Result<IP> DefaultGateway();

}  // namespace pulsevane::netmon
