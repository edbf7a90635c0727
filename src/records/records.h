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

// Connection status. The monitor publishes only StateOnline and StateOffline.
enum StateType : int {
  StateUndefined = 0,
  StateApplicationStart = 1,
  StateApplicationShutdown = 2,
  StateOnline = 3,
  StateOffline = 4,
};
// The constant's name; "Unknown" for any other value.
std::string_view String(StateType s);

// The connection status published to subscribers.
struct ConnState {
  StateType State = StateUndefined;
  std::string PublicIP;    // empty when unknown or offline
  std::string ISP;         // empty when unknown or offline
  std::string Connection;  // kind of the default interface, e.g. "Wi-Fi"; empty when offline
  bool operator==(const ConnState&) const = default;
};

// The diagnosed cause of an outage; stored as an integer.
enum DiagStatus : int {
  DiagStatusUnknown = 0,
  DiagStatusDNSFailed = 1,
  DiagConnectivityFailure = 2,
  DiagLocalNetworkFailure = 3,
  DiagCaptivePortal = 4,
  DiagWebBlocked = 5,
  DiagBriefInterruption = 6,
  DiagLocalNetworkUnavailable = 7,
};
std::string_view String(DiagStatus d);
// Texts in language `lang` ("en" when there is no table for it); values
// outside 0…7 get the text of DiagStatusUnknown.
std::string_view ShortStringForLanguage(DiagStatus d, std::string_view lang);
std::string_view LongStringForLanguage(DiagStatus d, std::string_view lang);
// The same in the configured language, read from CfgStore at each call.
std::string_view ShortString(DiagStatus d);
std::string_view LongString(DiagStatus d);

// Why an outage or a monitoring session ended; empty while it is open.
using EndReasonType = std::string;
inline constexpr std::string_view EndReasonRecovered = "recovered";
inline constexpr std::string_view EndReasonSleep = "sleep";
inline constexpr std::string_view EndReasonAppShutdown = "app_shutdown";
inline constexpr std::string_view EndReasonUnknown = "unknown";

// A time that was never set (the zero time) marks a record that has not ended.
inline bool IsZero(Time t) { return t == Time{}; }

struct Outage {
  Time StartedAt{};
  Time EndedAt{};                 // zero while open
  std::int64_t DurationSec = 0;   // whole seconds; within a period query, the part inside it
  EndReasonType EndReason;
  std::string NetworkState;       // indented JSON text of the network snapshot; may be empty
  DiagStatus Diagnostics = DiagStatusUnknown;
  bool operator==(const Outage&) const = default;
};

struct MonitorSession {
  Time StartedAt{};
  Time EndedAt{};  // zero while open
  EndReasonType EndReason;
  bool operator==(const MonitorSession&) const = default;
};

// The outages of one calendar day.
struct DailyOutageReport {
  std::string Date;             // "2006-01-02", local
  std::vector<Outage> Outages;  // clipped to the day, newest first; never null in JSON
  bool MonitoringActive = false;
};

// JSON forms. Times are Unix seconds, 0 for the zero time. The outage texts
// use `lang`; the overloads without it read the configured language.
void WriteJSON(utils::json::Writer& w, const Outage& o, std::string_view lang);
// The same with the outage's start, end and duration replaced (a clipped copy
// without copying the record).
void WriteJSON(utils::json::Writer& w, const Outage& o, Time started, Time ended, std::int64_t duration_sec,
               std::string_view lang);
void WriteJSON(utils::json::Writer& w, const MonitorSession& s);
void WriteJSON(utils::json::Writer& w, const ConnState& c);
void WriteJSON(utils::json::Writer& w, const DailyOutageReport& r, std::string_view lang);

std::string ToJSON(const Outage& o);
std::string ToJSON(const MonitorSession& s);
std::string ToJSON(const ConnState& c);
std::string ToJSON(const DailyOutageReport& r);

}  // namespace pulsevane::records
