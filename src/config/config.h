#pragma once
// The one user-editable configuration and the process-wide store that holds
// it. The entry fills cfg_store from the database at start-up; the
// configuration endpoint replaces it when the user saves settings.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace pulsevane::config {

struct Config {
  // Pause between two probes while online, in seconds.
  std::uint16_t monitor_interval = 0;
  // The URLs the connectivity probe requests, in turn. Absent (null in JSON)
  // and present-but-empty ([]) are different values.
  std::optional<std::vector<std::string>> probe_urls;
  // Whether the network monitor looks up the public address and provider.
  bool resolve_external_info = false;
  // "de" selects German; anything else English.
  std::string language;
  // Desktop notifications of outages and recoveries.
  bool notifications = true;
  // An outage is notified once it has lasted this long, in seconds (0: at
  // once); one that ends sooner is not notified at all.
  std::uint32_t notify_min_sec = 30;
  // A directory where the metrics are kept as "pulsevane.prom" for a node
  // exporter's textfile collector, rewritten every probe interval; "" for
  // none.
  std::string metrics_textfile;
  // Whether the metrics name the Wi-Fi network; otherwise they carry a
  // hash of its name.
  bool metrics_network_names = false;

  bool operator==(const Config&) const = default;
};

// A fresh default record.
Config DefaultAppConfig();

// The stored and transmitted JSON form: keys in field order, no white space,
// e.g. {"MonitorInterval":5,"ProbeURLs":[...],"ResolveExternalInfo":true,"Language":"en",
// "Notifications":true,"NotifyMinSec":30,"MetricsTextfile":"","MetricsNetworkNames":false}.
std::string ToJson(const Config& c);
// Reads the JSON form into `c` (absent keys leave fields as they are). On
// failure `c` may be partly changed and must not be used.
utils::Status FromJson(std::string_view text, Config& c);

// The monitor interval a configuration may hold, in seconds.
inline constexpr std::uint16_t kMinMonitorInterval = 1;
inline constexpr std::uint16_t kMaxMonitorInterval = 65535;
// The longest NotifyMinSec, in seconds: a day.
inline constexpr std::uint32_t kMaxNotifyMinSec = 86400;
// The longest MetricsTextfile, in bytes (a path the system can open).
inline constexpr std::size_t kMaxMetricsTextfile = 4095;

// A probe URL whose scheme is not http or https (written in lower case).
inline constexpr utils::ErrorId kErrProbeUrlScheme{"it is not an http or https URL"};

// Whether the connectivity probe can use `url` as it is written: an
// absolute http or https URL (scheme in lower case) with a host name, an
// IPv4 address or a bracketed IPv6 address, an optional port from 1 to
// 65535, and a path, query and fragment of the characters a URL may hold
// (others percent-encoded). No space, control character, backslash or
// character outside ASCII anywhere: an international host is written in
// its xn-- form. On failure the error's text says why in a phrase that
// follows "cannot be used: ", e.g. "it has no host"; a wrong scheme is
// kErrProbeUrlScheme. Both the monitor (what it probes) and the
// configuration endpoint (what it stores) ask this one rule, and the
// dashboard's settings form mirrors it (frontend/src/lib/probeUrl.ts).
utils::Status CheckProbeUrl(std::string_view url);

// Whether the monitor can run with `c`: at least one probe URL, every one
// usable (CheckProbeUrl), a MonitorInterval from kMinMonitorInterval to
// kMaxMonitorInterval, a NotifyMinSec of at most kMaxNotifyMinSec and a
// MetricsTextfile that is empty or an absolute path (no control
// character, at most kMaxMetricsTextfile bytes). The error's text is a sentence for the user that
// names the offending value, e.g.
//   Probe URL "http:example.com" cannot be used: it has no host.
utils::Status CheckConfig(const Config& c);

// A value's deep copy through its JSON form.
template <class T>
utils::Result<T> DeepCopy(const T& v) {
  T out{};
  if (auto r = FromJson(ToJson(v), out); !r) return std::unexpected(r.error().Wrap("deep copy"));
  return out;
}

// Hears every configuration change. The record passed is shared by all
// listeners of one notification and must not be changed.
class UpdateSubscriber {
 public:
  virtual ~UpdateSubscriber() = default;
  virtual void OnConfigUpdate(const Config& c) = 0;
};

class ConfigStore {
 public:
  // Stores a copy of c, then calls every listener in registration order on
  // this thread, outside the record's lock (a listener may call Get or
  // GetLanguage). Sets follow one another whole: listeners hear records in
  // the order they were stored, so the last record they hear is the one
  // the store holds. A listener must therefore not call Set itself.
  void Set(const Config& c);
  // An independent copy of the current record (the defaults if none was set).
  Config Get();
  std::string GetLanguage();
  // Registers a listener for every later Set. There is no unregistering; the
  // store does not keep a listener alive, and one that has gone is skipped.
  void Subscribe(const std::shared_ptr<UpdateSubscriber>& s);

 private:
  // Held through a whole Set, listeners included; taken before mu_.
  std::mutex set_mu_;
  // Guards cfg_ and subscribers_; never held while a listener runs.
  std::mutex mu_;
  std::unique_ptr<Config> cfg_;
  std::vector<std::weak_ptr<UpdateSubscriber>> subscribers_;
};

// The process-wide store.
extern ConfigStore cfg_store;

}  // namespace pulsevane::config
