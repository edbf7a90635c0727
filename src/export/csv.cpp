#include "export/csv.h"

#include "netmon/network_state.h"
#include "utils/calendar.h"

namespace pulsevane::exporting {

namespace {

using api::types::Outage;
using utils::Time;

// Written for a record that has not ended (and a period without an outage).
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string TimeField(Time t) { return api::types::IsZero(t) ? std::string(kZeroTime) : utils::FormatRFC3339(t); }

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

// Appends the fields as one record.
void AppendRecord(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (const std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    out += CSVField(f);
  }
  out += '\n';
}

}  // namespace

std::string CSVField(std::string_view v) {
  const bool quote = v.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!v.empty() && (v.front() == ' ' || v.front() == '\t'));
  if (!quote) return std::string(v);
  std::string out;
  out.reserve(v.size() + 2);
  out += '"';
  for (const char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

utils::Status OutagesExport(const std::vector<Outage>& outages, std::string_view lang, std::string& out,
                            const comm::Context& ctx) {
  AppendRecord(out, {"started_at", "ended_at", "duration_seconds", "reason", "end_reason", "interface_type",
                     "interface_name", "SSID", "gateway_ip", "public_ip", "ISP"});
  for (const Outage& o : outages) {
    if (auto e = ctx.Err()) return utils::Fail(*e);
    // An outage stored without a snapshot (an empty text) has the empty
    // state; any other text must decode.
    netmon::NetworkState net;
    if (!o.NetworkState.empty()) {
      if (auto r = net.UnmarshalJSON(o.NetworkState); !r) return r;
    }
    // The interface kind and the reason are this program's own labels and
    // the addresses are written by it; the names and the end reason are
    // whatever the system, the network, the provider lookup or the database
    // gave.
    const std::string_view type = net.IfaceType == netmon::NITUnknown ? "-" : netmon::PrettyString(net.IfaceType);
    const std::string name = net.DefaultIface ? TextOrDash(net.DefaultIface->Name) : "-";
    const std::string ssid = net.IfaceType == netmon::NITWiFi ? TextOrDash(net.SSID) : "-";
    const std::string gateway = net.DefaultGateway.String();
    const std::string public_ip = net.PublicIP.String();
    AppendRecord(out, {TimeField(o.StartedAt), TimeField(o.EndedAt), std::to_string(o.DurationSec),
                       api::types::ShortStringForLanguage(o.Diagnostics, lang), TextCell(o.EndReason), type, name,
                       ssid, OrDash(gateway), OrDash(public_ip), TextOrDash(net.ISP)});
  }
  return {};
}

utils::Status SummaryExport(const stats::SummaryStats& s, std::string& out) {
  const stats::Stats& st = s.stats;
  AppendRecord(out, {"period_start", "period_end", "monitoring_active_seconds", "outage_count",
                     "total_downtime_seconds", "longest_outage_start", "longest_outage_seconds",
                     "availability_percent"});
  AppendRecord(out, {TimeField(s.PeriodStart), TimeField(s.PeriodEnd), std::to_string(st.MonitorActiveSec),
                     std::to_string(st.Outages), std::to_string(st.TotalDownTimeDurationSec),
                     TimeField(st.LongestOutageTime.Tm), std::to_string(st.LongestOutageTime.DurationSec),
                     st.Availability.String()});
  return {};
}

}  // namespace pulsevane::exporting
