#include "netmon/network_monitor.h"

namespace pulsevane::netmon {

std::pair<NetworkState, std::optional<utils::Error>> StaticNetworkMonitor::CurrentState(const comm::Context&) {
  return {NetworkState{}, utils::Error(ErrDefaultRouteNotFound)};
}

void StaticNetworkMonitor::Start(const comm::Context& ctx) { ctx.Wait(); }

void StaticNetworkMonitor::OnConfigUpdate(const config::Config&) {}

utils::Result<IP> DefaultGateway() { return utils::Fail(ErrDefaultRouteNotFound); }

}  // namespace pulsevane::netmon
