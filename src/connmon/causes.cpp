/*
 * Names an outage's cause by comparing the network snapshot from its start with the one from its
 * recovery, testing in a fixed order: a network switch first, then a changed gateway hardware
 * address, then a changed public address, and last a local-network failure lasting as long as a
 * router restart.
 */
#include "connmon/causes.h"

namespace pulsevane::connmon {

std::string_view NameCause(const netmon::NetworkState& before, const netmon::NetworkState& after,
                           records::DiagStatus diagnosis, std::chrono::nanoseconds length) {
  // With no default interface on either side, nothing can be compared.
  if (!before.default_iface || !after.default_iface) return "";
  // The Wi-Fi name counts only when either side is on Wi-Fi.
  const bool wifi = before.iface_type == netmon::kNitWiFi || after.iface_type == netmon::kNitWiFi;
  if (before.default_iface->name != after.default_iface->name || before.iface_type != after.iface_type ||
      before.vpn_active != after.vpn_active || (wifi && before.ssid != after.ssid) ||
      !before.default_gateway.Equal(after.default_gateway)) {
    return records::kCauseSwitchedNetworks;
  }
  const auto& mac_before = before.gateway_hardware_addr;
  const auto& mac_after = after.gateway_hardware_addr;
  const bool macs_known = !mac_before.empty() && !mac_after.empty();
  if (macs_known && mac_before != mac_after) return records::kCauseRouterReset;
  if (!before.public_ip.Empty() && !after.public_ip.Empty() && !before.public_ip.Equal(after.public_ip)) {
    return records::kCauseProviderReconnected;
  }
  // Both bounds are inclusive, so exactly 60 s or 15 min qualifies.
  if (diagnosis == records::kDiagLocalNetworkFailure && length >= kRestartMin && length <= kRestartMax) {
    return records::kCauseRouterRestarted;
  }
  return "";
}

}  // namespace pulsevane::connmon
