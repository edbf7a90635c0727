#pragma once
// Records and enumerations that cross the system, their user texts in
// English and German, and their JSON forms (read by the dashboard).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/calendar.h"
#include "utils/json.h"

namespace pulsevane::records {

using utils::Time;

// Connection status. The monitor publishes only kStateOnline and kStateOffline.
enum StateType : int {
  kStateUndefined = 0,
  kStateApplicationStart = 1,
  kStateApplicationShutdown = 2,
  kStateOnline = 3,
  kStateOffline = 4,
};
// The constant's name; "Unknown" for any other value.
std::string_view String(StateType s);

// The connection status published to subscribers.
struct ConnState {
  StateType state = kStateUndefined;
  std::string public_ip;   // empty when unknown or offline
  std::string isp;         // empty when unknown or offline
  std::string connection;  // kind of the default interface, e.g. "Wi-Fi"; empty when offline
  bool operator==(const ConnState&) const = default;
};

// The diagnosed cause of an outage; stored as an integer.
enum DiagStatus : int {
  kDiagStatusUnknown = 0,
  kDiagStatusDnsFailed = 1,
  kDiagConnectivityFailure = 2,
  kDiagLocalNetworkFailure = 3,
  kDiagCaptivePortal = 4,
  kDiagWebBlocked = 5,
  kDiagBriefInterruption = 6,
  kDiagLocalNetworkUnavailable = 7,
};
std::string_view String(DiagStatus d);
// Texts in language `lang` ("en" when there is no table for it); values
// outside 0…7 get the text of kDiagStatusUnknown.
std::string_view ShortStringForLanguage(DiagStatus d, std::string_view lang);
std::string_view LongStringForLanguage(DiagStatus d, std::string_view lang);
// The same in the configured language, read from cfg_store at each call.
std::string_view ShortString(DiagStatus d);
std::string_view LongString(DiagStatus d);

// A cause named at an outage's recovery from how the network looked
// before and after it (stored with the outage's network snapshot, key
// "Cause"); none when nothing tells.
inline constexpr std::string_view kCauseProviderReconnected = "ProviderReconnected";
inline constexpr std::string_view kCauseRouterReset = "RouterReset";
inline constexpr std::string_view kCauseSwitchedNetworks = "SwitchedNetworks";
inline constexpr std::string_view kCauseRouterRestarted = "RouterRestarted";
// The cause's text in `lang` ("en" when there is no table for it); "" for
// none and for a cause this version does not know.
std::string_view CauseText(std::string_view cause, std::string_view lang);

// What an outage's stored snapshot says of its end: the named cause and the
// snapshot at recovery (indented JSON text, as the snapshot itself). Both
// empty for an outage stored without them, or a snapshot that does not read.
struct OutageAfter {
  std::string cause;
  std::string network_state;
};
OutageAfter ReadAfter(std::string_view network_state);

// Why an outage or a monitoring session ended; empty while it is open.
using EndReasonType = std::string;
inline constexpr std::string_view kEndReasonRecovered = "recovered";
inline constexpr std::string_view kEndReasonSleep = "sleep";
inline constexpr std::string_view kEndReasonAppShutdown = "app_shutdown";
inline constexpr std::string_view kEndReasonUnknown = "unknown";

// A time that was never set (the zero time) marks a record that has not ended.
inline bool IsZero(Time t) { return t == Time{}; }

struct Outage {
  Time started_at{};
  Time ended_at{};                // zero while open
  std::int64_t duration_sec = 0;  // whole seconds; within a period query, the part inside it
  EndReasonType end_reason;
  std::string network_state;  // indented JSON text of the network snapshot; may be empty
  DiagStatus diagnostics = kDiagStatusUnknown;
  bool operator==(const Outage&) const = default;
};

// A moment of an outage as the connection monitor records it: its start
// (once the diagnosis is known; the record's start time) and its end.
struct OutageEvent {
  enum Kind : int {
    kStarted = 1,
    kEnded = 2,
  };
  Kind kind = kStarted;
  Time started_at{};
  Time ended_at{};  // kEnded only
  DiagStatus diagnostics = kDiagStatusUnknown;
  EndReasonType end_reason;  // kEnded only
  bool operator==(const OutageEvent&) const = default;
};

struct MonitorSession {
  Time started_at{};
  Time ended_at{};  // zero while open
  EndReasonType end_reason;
  bool operator==(const MonitorSession&) const = default;
};

// A stretch of monitoring on one network: from when monitoring began on it
// (or the network monitor judged that the network changed) to when the
// network changed again or monitoring stopped.
struct NetworkPeriod {
  Time started_at{};
  Time ended_at{};            // zero while open
  std::string network_state;  // indented JSON text of the network snapshot, as outages store it
  bool operator==(const NetworkPeriod&) const = default;
};

// The outages of one calendar day.
struct DailyOutageReport {
  std::string date;             // "2006-01-02", local
  std::vector<Outage> outages;  // clipped to the day, newest first; never null in JSON
  bool monitoring_active = false;
  std::int64_t monitored_sec = 0;  // the seconds of the day (up to now) that monitoring covered
};

// JSON forms. Times are Unix seconds, 0 for the zero time. The outage texts
// use `lang`; the overloads without it read the configured language.
void WriteJson(utils::json::Writer& w, const Outage& o, std::string_view lang);
// The same with the outage's start, end and duration replaced (a clipped copy
// without copying the record).
void WriteJson(utils::json::Writer& w, const Outage& o, Time started, Time ended, std::int64_t duration_sec,
               std::string_view lang);
void WriteJson(utils::json::Writer& w, const MonitorSession& s);
void WriteJson(utils::json::Writer& w, const ConnState& c);
void WriteJson(utils::json::Writer& w, const DailyOutageReport& r, std::string_view lang);

std::string ToJson(const Outage& o);
std::string ToJson(const MonitorSession& s);
std::string ToJson(const ConnState& c);
std::string ToJson(const DailyOutageReport& r);

}  // namespace pulsevane::records
