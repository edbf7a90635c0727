#include "export/csv.h"

#include <unordered_map>

#include "netmon/network_state.h"
#include "utils/calendar.h"

namespace pulsevane::exporting {

namespace {

using records::Outage;
using utils::Time;

// Written for a record that has not ended (and a period without an outage).
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string TimeField(Time t) { return records::IsZero(t) ? std::string(kZeroTime) : utils::FormatRfc3339(t); }

// The value, or "-" for an empty one.
std::string_view OrDash(std::string_view v) { return v.empty() ? std::string_view("-") : v; }

// Text that a spreadsheet would take for a formula (a leading "=", "+",
// "-" or "@") or trim to one (a leading tab or carriage return) gets the
// apostrophe that makes it show as text. Only text cells from outside go
// through this: numbers and times stay as they are (a negative count must
// remain a number), and so does the "-" that stands for no value.
std::string TextCell(std::string_view v) {
  if (v.empty() || std::string_view("=+-@\t\r").find(v.front()) == std::string_view::npos) return std::string(v);
  return "'" + std::string(v);
}

// A text cell, or "-" when the text is empty.
std::string TextOrDash(std::string_view v) { return v.empty() ? std::string("-") : TextCell(v); }

// Appends one field as the dialect writes it.
void AppendField(std::string& out, std::string_view v) {
  const bool quote = v.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!v.empty() && (v.front() == ' ' || v.front() == '\t'));
  if (!quote) {
    out += v;
    return;
  }
  out += '"';
  for (const char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Appends the fields as one record.
void AppendRecord(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (const std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    AppendField(out, f);
  }
  out += '\n';
}

// The cells an outage's network state gives.
struct NetworkCells {
  std::string_view type;  // one of the program's own labels
  std::string name, ssid, gateway, public_ip, isp;
};

utils::Result<NetworkCells> DecodeNetworkCells(std::string_view text) {
  // An outage stored without a snapshot (an empty text) has the empty
  // state; any other text must decode.
  netmon::NetworkState net;
  if (!text.empty()) {
    if (auto r = net.UnmarshalJson(text); !r) return std::unexpected(r.error());
  }
  // The interface kind and the reason are this program's own labels and
  // the addresses are written by it; the names and the end reason are
  // whatever the system, the network, the provider lookup or the database
  // gave.
  NetworkCells c;
  c.type = net.iface_type == netmon::kNitUnknown ? "-" : netmon::PrettyString(net.iface_type);
  c.name = net.default_iface ? TextOrDash(net.default_iface->name) : "-";
  c.ssid = net.iface_type == netmon::kNitWiFi ? TextOrDash(net.ssid) : "-";
  c.gateway = OrDash(net.default_gateway.String());
  c.public_ip = OrDash(net.public_ip.String());
  c.isp = TextOrDash(net.isp);
  return c;
}

// The cells of the network states seen so far in one list. Outages come
// in runs on the same network with the very same stored text, and decoding
// it is most of a row's cost; a list with many different texts keeps at
// most kMaxTexts of them.
class NetworkCellsCache {
 public:
  utils::Result<const NetworkCells*> Get(const std::string& text) {
    if (auto it = cells_.find(text); it != cells_.end()) return &it->second;
    auto decoded = DecodeNetworkCells(text);
    if (!decoded) return std::unexpected(decoded.error());
    if (cells_.size() >= kMaxTexts) cells_.clear();
    return &cells_.emplace(text, std::move(*decoded)).first->second;
  }

 private:
  static constexpr std::size_t kMaxTexts = 64;
  std::unordered_map<std::string, NetworkCells> cells_;
};

}  // namespace

std::string CsvField(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 2);
  AppendField(out, v);
  return out;
}

utils::Status OutagesExport(const std::vector<Outage>& outages, std::string_view lang, std::string& out,
                            const comm::Context& ctx) {
  AppendRecord(out, {"started_at", "ended_at", "duration_seconds", "reason", "end_reason", "interface_type",
                     "interface_name", "SSID", "gateway_ip", "public_ip", "ISP", "cause"});
  // Room for the whole list once its first rows tell what a row takes:
  // growing it step by step copies it over and over.
  constexpr std::size_t kSampleRows = 64;
  const std::size_t list_start = out.size();
  NetworkCellsCache states;
  for (std::size_t row = 0; row < outages.size(); ++row) {
    const Outage& o = outages[row];
    if (auto e = ctx.Err()) return utils::Fail(*e);
    if (row == kSampleRows) {
      const std::size_t per_row = (out.size() - list_start) / kSampleRows;
      out.reserve(out.size() + per_row * (outages.size() - row) * 9 / 8);
    }
    const auto net = states.Get(o.network_state);
    if (!net) return std::unexpected(net.error());
    const NetworkCells& c = **net;
    AppendRecord(out, {TimeField(o.started_at), TimeField(o.ended_at), std::to_string(o.duration_sec),
                       records::ShortStringForLanguage(o.diagnostics, lang), TextCell(o.end_reason), c.type, c.name,
                       c.ssid, c.gateway, c.public_ip, c.isp,
                       TextCell(records::CauseText(records::ReadAfter(o.network_state).cause, lang))});
  }
  return {};
}

utils::Status SummaryExport(const stats::SummaryStats& s, std::string& out) {
  const stats::Stats& st = s.stats;
  AppendRecord(out, {"period_start", "period_end", "monitoring_active_seconds", "outage_count",
                     "total_downtime_seconds", "longest_outage_start", "longest_outage_seconds",
                     "availability_percent", "monitored_percent"});
  AppendRecord(out, {TimeField(s.period_start), TimeField(s.period_end), std::to_string(st.monitor_active_sec),
                     std::to_string(st.outages), std::to_string(st.total_down_time_duration_sec),
                     TimeField(st.longest_outage_time.tm), std::to_string(st.longest_outage_time.duration_sec),
                     st.availability.String(), stats::ConnAvailability{st.WatchedPercent()}.String()});
  return {};
}

}  // namespace pulsevane::exporting
