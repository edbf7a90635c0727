/*
 * Gives the records' enumerations their names and user texts, and writes the records as JSON. An
 * enumeration value is an index into a fixed table, and a value outside the table gets a fallback.
 * Texts come from the German table when the language is "de" and from the English one otherwise.
 * An outage's JSON also carries the cause and the after-snapshot, which ReadAfter takes from the
 * stored snapshot each time an outage is written. The ToJson overloads each fill a new Writer, and
 * those without a language read it from cfg_store at that call.
 */
#include "records/records.h"

#include <boost/json/serialize.hpp>

#include <array>

#include "config/config.h"
#include "utils/json_read.h"

namespace pulsevane::records {
namespace {

// Indexed by StateType's value, so the names must stay in the enumeration's order 0…4.
constexpr std::array<std::string_view, 5> kStateNames{"Undefined", "ApplicationStart", "ApplicationShutdown", "Online",
                                                      "Offline"};

// Indexed by DiagStatus's value in the order 0…7; a reordering would show the wrong name without
// any error.
constexpr std::array<std::string_view, 8> kDiagNames{
    "Unknown", "DNSFailed", "ConnectivityFailure", "LocalNetworkFailure", "CaptivePortal", "WebBlocked",
    "BriefInterruption", "LocalNetworkUnavailable",
};

using Texts = std::array<std::string_view, 8>;

// Each Texts table is indexed by DiagStatus's value. All four tables must keep the enumeration's
// order, and entry 0 is the fallback that Lookup uses.
constexpr Texts kShortEn{
    "Unknown",        "DNS failure",        "Connectivity failure", "Local network/router issue",
    "Captive portal", "Web access problem", "Brief interruption",   "Local network unavailable",
};

constexpr Texts kShortDe{
    "Unbekannt",
    "DNS-Fehler",
    "Verbindungsfehler",
    "Problem mit dem lokalen Netzwerk oder Router",
    "Netzwerk-Anmeldeseite",
    "Problem beim Webzugriff",
    "Kurze Unterbrechung",
    "Lokales Netzwerk nicht verfügbar",
};

constexpr Texts kLongEn{
    "Unknown",
    "DNS problem detected. Your system DNS resolver did not respond, but external DNS worked. Your Internet "
    "connection was probably available, but apps could not translate website names using the normal DNS setting",
    "Connectivity failure. Your computer could not reach the Internet during this outage.",
    "Possible local network or router issue. Your Internet was unavailable, and your local gateway did not respond "
    "during the outage.",
    "Captive portal detected. This network appears to require login or acceptance of termsbefore normal Internet "
    "access is available.",
    "Web access problem detected. DNS and raw TCP connectivity worked, but the HTTP connectivity check could not "
    "complete. This may be caused by firewall rules, proxy settings, network filtering, or a temporary issue with the "
    "test endpoint.",
    "Brief interruption. PulseVane detected a short connectivity failure, but the connection recovered before "
    "diagnostics found a persistent cause.",
    "Local network unavailable. Your computer did not have a usable default route or gateway during this outage.",
};

constexpr Texts kLongDe{
    "Unbekannt",
    "DNS-Problem erkannt. Der DNS-Resolver Ihres Systems hat nicht geantwortet, aber die externe DNS-Abfrage war "
    "erfolgreich. Ihre Internetverbindung war wahrscheinlich verfügbar, aber Anwendungen konnten mit der üblichen "
    "DNS-Einstellung die Namen von Websites nicht in IP-Adressen auflösen.",
    "Verbindungsfehler. Ihr Computer konnte während dieses Ausfalls das Internet nicht erreichen.",
    "Mögliches Problem mit dem lokalen Netzwerk oder Router. Ihre Internetverbindung war nicht verfügbar, und Ihr "
    "lokales Gateway hat während des Ausfalls nicht geantwortet.",
    "Netzwerk-Anmeldeseite erkannt. Dieses Netzwerk erfordert offenbar eine Anmeldung oder die Zustimmung zu "
    "Nutzungsbedingungen, bevor ein normaler Internetzugriff möglich ist.",
    "Problem beim Webzugriff erkannt. DNS-Abfragen und direkte TCP-Verbindungen waren erfolgreich, aber die "
    "HTTP-Verbindungsprüfung konnte nicht abgeschlossen werden. Mögliche Ursachen sind Firewall-Regeln, "
    "Proxy-Einstellungen, Netzwerkfilter oder ein vorübergehendes Problem mit dem Testendpunkt.",
    "Kurze Unterbrechung. PulseVane hat einen kurzen Verbindungsausfall erkannt, aber die Verbindung wurde "
    "wiederhergestellt, bevor die Diagnose eine anhaltende Ursache feststellen konnte.",
    "Lokales Netzwerk nicht verfügbar. Ihr Computer hatte während dieses Ausfalls keine nutzbare Standardroute oder "
    "kein nutzbares Gateway.",
};

// Tables keyed by language, then by value; English is the fallback.
std::string_view Lookup(const Texts& en, const Texts& de, DiagStatus d, std::string_view lang) {
  // The comparison is exact and case-sensitive, so "DE", "de-AT" and "" all get English.
  const Texts& table = lang == "de" ? de : en;
  const int i = static_cast<int>(d);
  // Example: d = 8 or d = -1 fails the range test and gets table[0], "Unknown" or "Unbekannt".
  return i >= 0 && i < static_cast<int>(table.size()) ? table[static_cast<std::size_t>(i)] : table[0];
}

// A record that has not ended carries the zero time, and it is written as 0 rather than as a
// converted timestamp.
std::int64_t Unix(Time t) { return IsZero(t) ? 0 : utils::UnixSeconds(t); }

}  // namespace

std::string_view String(StateType s) {
  const int i = static_cast<int>(s);
  // Example: a value of 5 is past the five names and gives "Unknown".
  return i >= 0 && i < static_cast<int>(kStateNames.size()) ? kStateNames[static_cast<std::size_t>(i)] : "Unknown";
}

std::string_view String(DiagStatus d) {
  const int i = static_cast<int>(d);
  return i >= 0 && i < static_cast<int>(kDiagNames.size()) ? kDiagNames[static_cast<std::size_t>(i)] : "Unknown";
}

std::string_view ShortStringForLanguage(DiagStatus d, std::string_view lang) {
  return Lookup(kShortEn, kShortDe, d, lang);
}

std::string_view LongStringForLanguage(DiagStatus d, std::string_view lang) {
  return Lookup(kLongEn, kLongDe, d, lang);
}

// The language is read at each call, so a changed setting applies to the next text without any
// other step.
std::string_view ShortString(DiagStatus d) { return ShortStringForLanguage(d, config::cfg_store.GetLanguage()); }

std::string_view LongString(DiagStatus d) { return LongStringForLanguage(d, config::cfg_store.GetLanguage()); }

std::string_view CauseText(std::string_view cause, std::string_view lang) {
  struct Text {
    std::string_view cause, en, de;
  };
  // Only these four causes have texts. Any other cause, including an empty one, falls through to
  // "".
  static constexpr std::array<Text, 4> kTexts{{
      {kCauseProviderReconnected, "Provider reconnected (new public address)",
       "Anbieter hat neu verbunden (neue öffentliche Adresse)"},
      {kCauseRouterReset, "Router replaced or reset", "Router ersetzt oder zurückgesetzt"},
      {kCauseSwitchedNetworks, "Switched networks", "Netzwerk gewechselt"},
      {kCauseRouterRestarted, "Router restarted", "Router neu gestartet"},
  }};
  for (const auto& t : kTexts) {
    // The cause must match exactly; the language rule is the same as in Lookup, "de" or else
    // English.
    if (t.cause == cause) return lang == "de" ? t.de : t.en;
  }
  return "";
}

// The result gives an empty cause and an empty snapshot unless the stored text parses as a JSON
// object.
OutageAfter ReadAfter(std::string_view network_state) {
  // Most snapshots have no end part: they are not parsed.
  if (network_state.find("\"After\"") == std::string_view::npos &&
      network_state.find("\"Cause\"") == std::string_view::npos) {
    return {};
  }
  // A text that still fails to parse, or that parses to something other than an object, yields the
  // empty result.
  auto parsed = utils::json::ParseReplacingInvalid(network_state);
  if (!parsed || !parsed->is_object()) return {};
  OutageAfter out;
  // Only the top-level keys are read, so an "After" or "Cause" nested deeper passes the quick
  // check above but still gives empty fields.
  for (const auto& [key, value] : parsed->as_object()) {
    // A "Cause" that is not a string is ignored, as is an "After" that is not an object.
    if (key == "Cause" && value.is_string()) out.cause = value.as_string();
    // The part is serialized again and then indented, so it has the same form as the stored
    // snapshot.
    if (key == "After" && value.is_object()) out.network_state = utils::json::Indent(boost::json::serialize(value));
  }
  return out;
}

void WriteJson(utils::json::Writer& w, const Outage& o, std::string_view lang) {
  // Uses the record's own start, end and duration.
  WriteJson(w, o, o.started_at, o.ended_at, o.duration_sec, lang);
}

void WriteJson(utils::json::Writer& w, const Outage& o, Time started, Time ended, std::int64_t duration_sec,
               std::string_view lang) {
  w.BeginObject();
  w.Key("StartedAt").Int(Unix(started));
  w.Key("EndedAt").Int(Unix(ended));
  // The duration is taken as given and not worked out from started and ended, so a clipped copy
  // shows only its part inside the period.
  w.Key("DurationSec").Int(duration_sec);
  w.Key("EndReason").String(o.end_reason);
  w.Key("NetworkState").String(o.network_state);
  w.Key("Diagnostics").String(String(o.diagnostics));
  w.Key("DiagnosticsShort").String(ShortStringForLanguage(o.diagnostics, lang));
  w.Key("DiagnosticsLong").String(LongStringForLanguage(o.diagnostics, lang));
  // The snapshot is scanned, and parsed when it has the keys, once for each outage written; a
  // daily report does this for every outage it holds.
  const OutageAfter after = ReadAfter(o.network_state);
  w.Key("Cause").String(after.cause);
  w.Key("CauseText").String(CauseText(after.cause, lang));
  w.Key("NetworkStateAfter").String(after.network_state);
  w.EndObject();
}

void WriteJson(utils::json::Writer& w, const MonitorSession& s) {
  w.BeginObject();
  w.Key("StartedAt").Int(Unix(s.started_at));
  w.Key("EndedAt").Int(Unix(s.ended_at));
  w.Key("EndReason").String(s.end_reason);
  w.EndObject();
}

void WriteJson(utils::json::Writer& w, const ConnState& c) {
  w.BeginObject();
  // The state is written as its integer value and not as its name from String.
  w.Key("State").Int(static_cast<int>(c.state));
  w.Key("PublicIP").String(c.public_ip);
  w.Key("ISP").String(c.isp);
  w.Key("Connection").String(c.connection);
  w.EndObject();
}

void WriteJson(utils::json::Writer& w, const DailyOutageReport& r, std::string_view lang) {
  w.BeginObject();
  w.Key("Date").String(r.date);
  // The array is opened and closed even when there are no outages, so the dashboard gets [] and
  // never null.
  w.Key("Outages").BeginArray();
  for (const auto& o : r.outages) WriteJson(w, o, lang);
  w.EndArray();
  w.Key("MonitoringActive").Bool(r.monitoring_active);
  w.Key("MonitoredSec").Int(r.monitored_sec);
  w.EndObject();
}

std::string ToJson(const Outage& o) {
  utils::json::Writer w;
  // The language is read once here and used for every text of this outage.
  WriteJson(w, o, config::cfg_store.GetLanguage());
  return w.Take();
}

std::string ToJson(const MonitorSession& s) {
  utils::json::Writer w;
  WriteJson(w, s);
  return w.Take();
}

std::string ToJson(const ConnState& c) {
  utils::json::Writer w;
  WriteJson(w, c);
  return w.Take();
}

std::string ToJson(const DailyOutageReport& r) {
  utils::json::Writer w;
  // The language is read once, so every outage of the report uses the same language.
  WriteJson(w, r, config::cfg_store.GetLanguage());
  return w.Take();
}

}  // namespace pulsevane::records
