#pragma once
// Availability per network: the network periods grouped by what a user
// tells networks apart by (the Wi-Fi name, or the kind of connection; the
// VPN; the provider), with each group's monitored time, outages and
// downtime over a period. The dashboard's table and the report's section
// read the same rows.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "comm/context.h"
#include "netmon/network_state.h"
#include "records/records.h"
#include "stats/stats.h"
#include "utils/json.h"

namespace pulsevane::exporting {

struct NetworkRow {
  netmon::NetInterfaceType kind = netmon::kNitUnknown;
  std::string ssid;  // Wi-Fi only
  bool vpn = false;
  std::string isp;
  stats::NetworkFigures figures;
};

// The networks monitored in [start, end) (open records up to now), the most
// watched first. A period whose snapshot cannot be read counts for an
// unknown network. Fails only when ctx ends.
utils::Result<std::vector<NetworkRow>> NetworksOf(utils::Time start, utils::Time end,
                                                  const std::vector<records::NetworkPeriod>& periods,
                                                  const std::vector<records::Outage>& outages,
                                                  const std::vector<records::MonitorSession>& sessions,
                                                  utils::Time now, const comm::Context& ctx);

// [{"Kind":"wifi","SSID":"…","VPN":false,"ISP":"…","MonitoredSec":n,"Outages":n,"DownTimeSec":n,
//   "Availability":"99.97%"},…]
void WriteJson(utils::json::Writer& w, const std::vector<NetworkRow>& rows);

// A network's row of the report, as printed.
struct NetworkLine {
  std::string name, isp, watched, outages, downtime, availability;
};
std::vector<NetworkLine> NetworkLines(const std::vector<NetworkRow>& rows, std::string_view lang);

// How the report names a network: its Wi-Fi name, else the kind of
// connection in `lang` ("Wired", "Kabelgebunden", …), with " · VPN" after.
std::string NetworkName(const NetworkRow& row, std::string_view lang);

}  // namespace pulsevane::exporting
