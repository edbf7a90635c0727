/*
 * Groups the stored network periods by a key read from each period's snapshot (interface kind,
 * Wi-Fi name, VPN flag, provider) and gives each key an index in order of first appearance. The
 * periods go as spans carrying that index to stats::CalculateByNetwork, and the per-index figures
 * become rows, the most monitored first. WriteJson and NetworkLines both render those rows, and
 * NetworkName gives a row its printed label.
 */
#include "export/networks.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "export/report_text.h"

namespace pulsevane::exporting {

namespace {

using Key = std::tuple<int, std::string, bool, std::string>;

// An empty or unreadable snapshot maps to the unknown kind with empty fields, so all such periods
// fall into one group. The SSID is kept only for Wi-Fi, so a stale name on a wired snapshot cannot
// split the wired group.
Key KeyOf(std::string_view stored) {
  netmon::NetworkState state;
  if (stored.empty() || !state.UnmarshalJson(stored)) return {netmon::kNitUnknown, "", false, ""};
  const bool wifi = state.iface_type == netmon::kNitWiFi;
  return {state.iface_type, wifi ? state.ssid : std::string(), state.vpn_active, state.isp};
}

}  // namespace

utils::Result<std::vector<NetworkRow>> NetworksOf(utils::Time start, utils::Time end,
                                                  const std::vector<records::NetworkPeriod>& periods,
                                                  const std::vector<records::Outage>& outages,
                                                  const std::vector<records::MonitorSession>& sessions,
                                                  utils::Time now, const comm::Context& ctx) {
  // index maps a key to its position in keys. That position is both the network number each span
  // carries and the index into the figures that CalculateByNetwork returns.
  std::map<Key, std::size_t> index;
  std::vector<Key> keys;
  std::vector<stats::NetworkSpan> spans;
  spans.reserve(periods.size());
  // Consecutive periods mostly share their snapshot's text: parsed once.
  std::string last_text;
  std::size_t last = 0;
  for (const auto& p : periods) {
    if (auto e = ctx.Err()) return utils::Fail(*e);
    // keys.empty() forces the first period to be parsed even when its text equals the initial
    // empty last_text; without it, an empty first snapshot would take index 0 with no key behind
    // it.
    if (keys.empty() || p.network_state != last_text) {
      const Key key = KeyOf(p.network_state);
      const auto [it, added] = index.try_emplace(key, keys.size());
      if (added) keys.push_back(key);
      last = it->second;
      last_text = p.network_state;
    }
    spans.push_back({p.started_at, p.ended_at, last});
  }
  // figures has one entry per key, in the same order as keys.
  const auto figures = stats::CalculateByNetwork(start, end, keys.size(), spans, outages, sessions, now);
  std::vector<NetworkRow> rows;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A network whose periods all lie outside [start, end) has no monitored time and no outages,
    // so it gets no row.
    if (figures[i].monitored_sec == 0 && figures[i].outages == 0) continue;
    NetworkRow row;
    row.kind = static_cast<netmon::NetInterfaceType>(std::get<0>(keys[i]));
    row.ssid = std::get<1>(keys[i]);
    row.vpn = std::get<2>(keys[i]);
    row.isp = std::get<3>(keys[i]);
    row.figures = figures[i];
    rows.push_back(std::move(row));
  }
  // The sort is stable, so networks with equal monitored time keep their first-appearance order,
  // and the output is the same for the same input.
  std::stable_sort(rows.begin(), rows.end(), [](const NetworkRow& a, const NetworkRow& b) {
    return a.figures.monitored_sec > b.figures.monitored_sec;
  });
  return rows;
}

void WriteJson(utils::json::Writer& w, const std::vector<NetworkRow>& rows) {
  w.BeginArray();
  for (const auto& r : rows) {
    w.BeginObject();
    w.Key("Kind").String(netmon::String(r.kind));
    w.Key("SSID").String(r.ssid);
    w.Key("VPN").Bool(r.vpn);
    w.Key("ISP").String(r.isp);
    w.Key("MonitoredSec").Int(r.figures.monitored_sec);
    w.Key("Outages").Int(r.figures.outages);
    w.Key("DownTimeSec").Int(r.figures.down_sec);
    w.Key("Availability").String(r.figures.availability.String());
    w.EndObject();
  }
  w.EndArray();
}

std::vector<NetworkLine> NetworkLines(const std::vector<NetworkRow>& rows, std::string_view lang) {
  std::vector<NetworkLine> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // A row with no provider prints "-"; hours, downtime and percent are formatted in the report
    // language.
    out.push_back({NetworkName(r, lang), r.isp.empty() ? "-" : r.isp, ReportHours(r.figures.monitored_sec, lang),
                   std::to_string(r.figures.outages),
                   ReportDuration(std::chrono::seconds(r.figures.down_sec), false, lang),
                   ReportPercent(r.figures.availability.String(), lang)});
  }
  return out;
}

std::string NetworkName(const NetworkRow& row, std::string_view lang) {
  const bool de = lang == "de";
  std::string name;
  if (row.kind == netmon::kNitWiFi && !row.ssid.empty()) {
    name = row.ssid;
  } else if (row.kind == netmon::kNitEthernet) {
    name = de ? "Kabelgebunden" : "Wired";
  } else if (row.kind == netmon::kNitUnknown) {
    name = de ? "Unbekanntes Netzwerk" : "Unknown network";
  } else {
    name = ReportConnection(netmon::PrettyString(row.kind), lang);
  }
  // A VPN connection is already named by its kind, so the suffix is only added to other kinds that
  // have the VPN flag set.
  if (row.vpn && row.kind != netmon::kNitVpn) name += " · VPN";
  return name;
}

}  // namespace pulsevane::exporting
