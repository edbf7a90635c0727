/*
 * Turns a Snapshot into scrape text in either OpenMetrics or the 0.0.4 text format, and picks the
 * format from an Accept header. Render writes each metric family through a small Writer. Writer
 * adapts the header lines to the format: it adds suffixes, downgrades types, writes UNIT lines,
 * and appends the closing "# EOF" in OpenMetrics. Samples are added verbatim after their header.
 * Label values that come from data pass through LabelValue, and numbers pass through Number.
 * HashedName supplies the Wi-Fi label when real names must not appear.
 */
#include "metrics/exposition.h"

#include <openssl/evp.h>

#include <cctype>
#include <cmath>
#include <cstdio>

#include "records/records.h"

namespace pulsevane::metrics {

namespace {

// A label value with '\', '"' and line feeds escaped.
std::string LabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  // Other characters, including non-ASCII bytes, are copied unchanged.
  for (const char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Nine significant digits with %g, so 0.005 stays "0.005" and 1 becomes "1"; infinities and NaN
// use the spellings the formats require.
std::string Number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// Accumulates the whole exposition in one string; Take hands it over and should be called once, at
// the end.
class Writer {
 public:
  explicit Writer(Format f) : open_metrics_(f == Format::kOpenMetrics) {}

  // A family's header. `type` is the OpenMetrics type; the 0.0.4 text gets
  // the nearest it knows (counters named with their _total sample).
  void Family(std::string_view name, std::string_view type, std::string_view help, std::string_view unit = {}) {
    std::string text_name(name);
    std::string text_type(type);
    // Example: counter "pulsevane_outages" is headed "pulsevane_outages_total" in 0.0.4; info
    // "pulsevane_build" becomes gauge "pulsevane_build_info", matching the sample names Render
    // writes.
    if (!open_metrics_) {
      if (type == "counter") text_name += "_total";
      if (type == "info") text_name += "_info";
      if (type == "stateset" || type == "info") text_type = "gauge";
    }
    out_ += "# HELP " + text_name + " " + std::string(help) + "\n";
    out_ += "# TYPE " + text_name + " " + text_type + "\n";
    // The UNIT line names the family without suffixes and exists only in OpenMetrics.
    if (open_metrics_ && !unit.empty()) out_ += "# UNIT " + std::string(name) + " " + std::string(unit) + "\n";
  }
  void Sample(std::string_view name, std::string_view labels, std::string_view value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  bool OpenMetrics() const { return open_metrics_; }
  std::string Take() {
    if (open_metrics_) out_ += "# EOF\n";
    return std::move(out_);
  }

 private:
  bool open_metrics_;
  std::string out_;
};

}  // namespace

Format Negotiate(std::string_view accept) {
  // Media types and their parameters are matched without regard to case.
  std::string lower(accept);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Checked first, so a header that lists both formats gets OpenMetrics.
  if (lower.find("application/openmetrics-text") != std::string::npos) return Format::kOpenMetrics;
  // E.g. "text/plain;version=0.0.4" selects the 0.0.4 text.
  if (lower.find("text/plain") != std::string::npos || lower.find("version=0.0.4") != std::string::npos) {
    return Format::kText004;
  }
  return Format::kOpenMetrics;
}

std::string HashedName(std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest yields an empty label.
  if (EVP_Digest(name.data(), name.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Stops after 6 digest bytes, giving 12 hex characters.
  for (unsigned int i = 0; i < len && out.size() < 12; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

std::string Render(const Snapshot& s, Format f) {
  Writer w(f);
  w.Family("pulsevane_up", "gauge", "Whether PulseVane is running and monitoring (0 in the file it leaves when it stops).");
  w.Sample("pulsevane_up", "", s.up ? "1" : "0");

  w.Family("pulsevane_connection_state", "stateset", "The internet connection's state now.");
  using C = Snapshot::Connection;
  const std::pair<std::string_view, C> states[] = {
      {"online", C::kOnline}, {"offline", C::kOffline}, {"unknown", C::kUnknown}};
  // One sample per state, exactly one of them 1; kUnknown is the state when no status has been
  // broadcast.
  for (const auto& [label, state] : states) {
    w.Sample("pulsevane_connection_state", "pulsevane_connection_state=\"" + std::string(label) + "\"",
             s.connection == state ? "1" : "0");
  }

  w.Family("pulsevane_outages", "counter", "Outages recorded, by diagnosis (from the database).");
  // Every diagnosis index gets a sample, including zero counts, so each series exists from the
  // first scrape.
  for (std::size_t d = 0; d < kDiagnoses; ++d) {
    const auto diag = records::String(static_cast<records::DiagStatus>(d));
    w.Sample("pulsevane_outages_total", "diagnosis=\"" + LabelValue(diag) + "\"", std::to_string(s.outages[d]));
  }

  w.Family("pulsevane_downtime_seconds", "counter", "Time offline while monitored.", "seconds");
  w.Sample("pulsevane_downtime_seconds_total", "", std::to_string(s.downtime_sec));
  w.Family("pulsevane_monitored_seconds", "counter", "Time monitored.", "seconds");
  w.Sample("pulsevane_monitored_seconds_total", "", std::to_string(s.monitored_sec));

  w.Family("pulsevane_availability_ratio", "gauge",
           "Share of the monitored time online: today, this week (from Monday), this month.");
  constexpr std::array<std::string_view, 3> kPeriods{"day", "week", "month"};
  for (std::size_t p = 0; p < kPeriods.size(); ++p) {
    // Periods with nothing monitored produce no sample rather than a 0.
    if (s.availability[p]) {
      w.Sample("pulsevane_availability_ratio", "period=\"" + std::string(kPeriods[p]) + "\"",
               Number(*s.availability[p]));
    }
  }

  w.Family("pulsevane_probe_duration_seconds", "histogram",
           "How long connectivity probes that got an answer took, since PulseVane started.", "seconds");
  for (std::size_t i = 0; i < ProbeTimes::kBounds.size(); ++i) {
    std::string le = Number(ProbeTimes::kBounds[i]);
    // OpenMetrics expects bucket bounds as floats, so a whole bound such as 1 is written "1.0";
    // 0.005 already has a point.
    if (w.OpenMetrics() && le.find_first_of(".e") == std::string::npos) le += ".0";
    w.Sample("pulsevane_probe_duration_seconds_bucket", "le=\"" + le + "\"", std::to_string(s.probes.cumulative[i]));
  }
  // The +Inf bucket equals the total count, as Read guarantees it is at least the last cumulative
  // value.
  w.Sample("pulsevane_probe_duration_seconds_bucket", "le=\"+Inf\"", std::to_string(s.probes.count));
  w.Sample("pulsevane_probe_duration_seconds_sum", "", Number(s.probes.sum_sec));
  w.Sample("pulsevane_probe_duration_seconds_count", "", std::to_string(s.probes.count));
  // The _created sample exists only in OpenMetrics; it gives the histogram's start time in Unix
  // seconds.
  if (w.OpenMetrics()) {
    w.Sample("pulsevane_probe_duration_seconds_created", "",
             std::to_string(utils::UnixSeconds(s.probes.created)));
  }

  // Both last-outage families are left out while no outage has ever been recorded.
  if (s.last_outage_start) {
    w.Family("pulsevane_last_outage_start_timestamp_seconds", "gauge", "When the last outage began (Unix time).",
             "seconds");
    w.Sample("pulsevane_last_outage_start_timestamp_seconds", "", std::to_string(*s.last_outage_start));
    w.Family("pulsevane_last_outage_end_timestamp_seconds", "gauge",
             "When the last outage ended (Unix time); 0 while it lasts.", "seconds");
    w.Sample("pulsevane_last_outage_end_timestamp_seconds", "", std::to_string(s.last_outage_end.value_or(0)));
  }

  if (s.network) {
    w.Family("pulsevane_network", "info", "The network the machine is on.");
    // The name label is empty for networks other than Wi-Fi or when the SSID is unknown.
    w.Sample("pulsevane_network_info",
             "kind=\"" + LabelValue(s.network->kind) + "\",network=\"" + LabelValue(s.network->name) + "\",vpn=\"" +
                 (s.network->vpn ? "true" : "false") + "\"",
             "1");
  }

  w.Family("pulsevane_build", "info", "The running PulseVane.");
  w.Sample("pulsevane_build_info", "version=\"" + LabelValue(s.version) + "\"", "1");
  return w.Take();
}

}  // namespace pulsevane::metrics
