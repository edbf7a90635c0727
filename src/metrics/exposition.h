#pragma once
// The metrics as text, in the two forms scrapers read: OpenMetrics 1.0.0
// (what Prometheus asks for first) and the Prometheus text format 0.0.4
// (what older scrapers and the node exporter's textfile collector read).
//
// Every label takes a value from a small fixed set, except the network's
// name, which is one of the networks the machine has been on (a hash of its
// Wi-Fi name unless the settings allow the name itself).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/probe_times.h"

namespace pulsevane::metrics {

enum class Format { kOpenMetrics, kText004 };

inline constexpr std::string_view kOpenMetricsType = "application/openmetrics-text; version=1.0.0; charset=utf-8";
inline constexpr std::string_view kText004Type = "text/plain; version=0.0.4; charset=utf-8";

// The form an Accept header asks for: OpenMetrics when it names it or names
// nothing in particular, the 0.0.4 text when it names text/plain (or
// version=0.0.4) and not OpenMetrics.
Format Negotiate(std::string_view accept);

// The diagnoses in the order of their stored numbers, as the outage counter
// labels them (the API's names).
inline constexpr std::size_t kDiagnoses = 8;

struct Snapshot {
  bool up = true;  // false in the file left behind when the program stops
  enum class Connection { kUnknown, kOnline, kOffline } connection = Connection::kUnknown;
  std::array<std::int64_t, kDiagnoses> outages{};  // by diagnosis
  std::int64_t downtime_sec = 0;
  std::int64_t monitored_sec = 0;
  // Today, this week (from Monday), this month; none when nothing of the
  // period was monitored.
  std::array<std::optional<double>, 3> availability{};  // 0…1
  ProbeTimes::Counts probes;
  std::optional<std::int64_t> last_outage_start;  // Unix seconds
  std::optional<std::int64_t> last_outage_end;    // 0 while it lasts
  struct Network {
    std::string kind;  // "wifi", "ethernet", …
    std::string name;  // the Wi-Fi name or its hash; "" when not Wi-Fi
    bool vpn = false;
  };
  std::optional<Network> network;
  std::string version;
};

std::string Render(const Snapshot& s, Format f);

// The label that stands for a Wi-Fi name when names are not to be shown:
// the first 12 hex digits of its SHA-256, the same on every machine.
std::string HashedName(std::string_view name);

}  // namespace pulsevane::metrics
