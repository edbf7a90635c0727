/*
 * Checks the fixed text and JSON forms of the records types: enum names, diagnostic texts in
 * English and German, cause texts, and the JSON of outages, connection states, sessions and daily
 * reports. The language-free calls (String, ShortString, ToJson) read the language from the shared
 * config::cfg_store, while the ForLanguage calls take it as an argument. The fixture sets that
 * store and puts English back after each test, so a test that switches language cannot leak it
 * into the next one.
 */
#include "records/records.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace pulsevane::records {
namespace {

class RecordFormsTest : public ::testing::Test {
 protected:
  // Starts from the default config, so any other setting another test left in the store is
  // replaced too.
  void SetLanguage(const std::string& lang) {
    auto c = config::DefaultAppConfig();
    c.language = lang;
    config::cfg_store.Set(c);
  }
  void TearDown() override { SetLanguage("en"); }
};

TEST_F(RecordFormsTest, EnumerationNames) {
  EXPECT_EQ(String(kStateOnline), "Online");
  EXPECT_EQ(String(kStateOffline), "Offline");
  EXPECT_EQ(String(kStateApplicationShutdown), "ApplicationShutdown");
  // Values past the last enumerator and negative values both fall through to "Unknown".
  EXPECT_EQ(String(static_cast<StateType>(5)), "Unknown");
  EXPECT_EQ(String(static_cast<StateType>(-1)), "Unknown");
  EXPECT_EQ(String(kDiagLocalNetworkUnavailable), "LocalNetworkUnavailable");
  EXPECT_EQ(String(static_cast<DiagStatus>(9)), "Unknown");
}

TEST_F(RecordFormsTest, ShortTexts) {
  struct Case {
    DiagStatus d;
    const char* en;
    const char* de;
  };
  // The two cast values outside the enum must give the same texts as kDiagStatusUnknown in both
  // languages.
  const Case cases[] = {
      {kDiagStatusUnknown, "Unknown", "Unbekannt"},
      {kDiagStatusDnsFailed, "DNS failure", "DNS-Fehler"},
      {kDiagConnectivityFailure, "Connectivity failure", "Verbindungsfehler"},
      {kDiagLocalNetworkFailure, "Local network/router issue", "Problem mit dem lokalen Netzwerk oder Router"},
      {kDiagCaptivePortal, "Captive portal", "Netzwerk-Anmeldeseite"},
      {kDiagWebBlocked, "Web access problem", "Problem beim Webzugriff"},
      {kDiagBriefInterruption, "Brief interruption", "Kurze Unterbrechung"},
      {kDiagLocalNetworkUnavailable, "Local network unavailable", "Lokales Netzwerk nicht verfügbar"},
      {static_cast<DiagStatus>(9), "Unknown", "Unbekannt"},
      {static_cast<DiagStatus>(-3), "Unknown", "Unbekannt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortStringForLanguage(c.d, "en"), c.en);
    EXPECT_EQ(ShortStringForLanguage(c.d, "de"), c.de);
    EXPECT_EQ(ShortStringForLanguage(c.d, "fr"), c.en);  // English is the fallback
    // An empty language code behaves like an unsupported one.
    EXPECT_EQ(ShortStringForLanguage(c.d, ""), c.en);
  }
  EXPECT_EQ(LongStringForLanguage(kDiagConnectivityFailure, "en"),
            "Connectivity failure. Your computer could not reach the Internet during this outage.");
  EXPECT_EQ(LongStringForLanguage(kDiagConnectivityFailure, "de"),
            "Verbindungsfehler. Ihr Computer konnte während dieses Ausfalls das Internet nicht erreichen.");
  // For an unknown status the long text is only the short word, with no added sentence.
  EXPECT_EQ(LongStringForLanguage(static_cast<DiagStatus>(9), "de"), "Unbekannt");
}

TEST_F(RecordFormsTest, OutageJsonFollowsTheConfiguredLanguage) {
  Outage open;
  open.started_at = utils::FromUnix(1700000000);
  open.network_state = "{\n  \"A\": \"<b>\"\n}";
  open.diagnostics = kDiagCaptivePortal;
  // A default ended_at serializes as 0, and with no After part the Cause, CauseText and
  // NetworkStateAfter fields are empty.
  EXPECT_EQ(
      ToJson(open),
      R"({"StartedAt":1700000000,"EndedAt":0,"DurationSec":0,"EndReason":"","NetworkState":"{\n  \"A\": \"\u003cb\u003e\"\n}","Diagnostics":"CaptivePortal","DiagnosticsShort":"Captive portal","DiagnosticsLong":"Captive portal detected. This network appears to require login or acceptance of termsbefore normal Internet access is available.","Cause":"","CauseText":"","NetworkStateAfter":""})");

  // ToJson takes no language, so after this call its DiagnosticsShort follows the store and turns
  // German.
  SetLanguage("de");
  EXPECT_EQ(ShortString(kDiagCaptivePortal), "Netzwerk-Anmeldeseite");
  EXPECT_NE(ToJson(open).find(R"("DiagnosticsShort":"Netzwerk-Anmeldeseite")"), std::string::npos);
  // Spanish has no texts, so the English fallback applies through the store as well.
  SetLanguage("es");
  EXPECT_EQ(ShortString(kDiagCaptivePortal), "Captive portal");
}

// The end part of a stored snapshot: the cause and the snapshot at
// recovery, in the outage's JSON with the cause's text in the language.
TEST_F(RecordFormsTest, CauseAndSnapshotAfterRecovery) {
  Outage o;
  o.network_state = "{\n \"SSID\": \"Home\",\n \"After\": {\n  \"SSID\": \"Caf\u00e9\"\n },\n \"Cause\": \"SwitchedNetworks\"\n}";
  const OutageAfter after = ReadAfter(o.network_state);
  EXPECT_EQ(after.cause, kCauseSwitchedNetworks);
  EXPECT_EQ(after.network_state, "{\n \"SSID\": \"Café\"\n}");
  EXPECT_NE(ToJson(o).find(R"("Cause":"SwitchedNetworks","CauseText":"Switched networks","NetworkStateAfter":"{\n \"SSID\": \"Café\"\n}"})"),
            std::string::npos)
      << ToJson(o);
  // Stored without an end part, or not readable: nothing.
  for (const char* stored : {"", "{}", "{\"After\": 5, \"Cause\": 7}", "{\"After\": {", "[\"Cause\"]"}) {
    // Empty input, a missing After, wrong value types, cut-off JSON or a top-level array all give
    // empty fields rather than an error.
    const OutageAfter none = ReadAfter(stored);
    EXPECT_EQ(none.cause, "") << stored;
    EXPECT_EQ(none.network_state, "") << stored;
  }
  struct Case {
    std::string_view cause, en, de;
  };
  // Unlike diagnostics, an empty or unknown cause gives empty text in every language instead of an
  // English fallback.
  const Case texts[] = {
      {kCauseProviderReconnected, "Provider reconnected (new public address)",
       "Anbieter hat neu verbunden (neue öffentliche Adresse)"},
      {kCauseRouterReset, "Router replaced or reset", "Router ersetzt oder zurückgesetzt"},
      {kCauseSwitchedNetworks, "Switched networks", "Netzwerk gewechselt"},
      {kCauseRouterRestarted, "Router restarted", "Router neu gestartet"},
      {"", "", ""},
      {"SomethingNewer", "", ""},
  };
  for (const auto& t : texts) {
    EXPECT_EQ(CauseText(t.cause, "en"), t.en);
    EXPECT_EQ(CauseText(t.cause, "de"), t.de);
    EXPECT_EQ(CauseText(t.cause, "fr"), t.en);
  }
}

TEST_F(RecordFormsTest, OtherJsonForms) {
  ConnState offline{kStateOffline, "", "", ""};
  // State is written as its number (offline 4, online 3), not its name.
  EXPECT_EQ(ToJson(offline), R"({"State":4,"PublicIP":"","ISP":"","Connection":""})");
  EXPECT_EQ(ToJson(ConnState{kStateOnline, "203.0.113.7", "Example & Co", "Wi-Fi (Home)"}),
            R"j({"State":3,"PublicIP":"203.0.113.7","ISP":"Example \u0026 Co","Connection":"Wi-Fi (Home)"})j");

  MonitorSession s{utils::FromUnix(100), utils::FromUnix(160), std::string(kEndReasonSleep)};
  EXPECT_EQ(ToJson(s), R"({"StartedAt":100,"EndedAt":160,"EndReason":"sleep"})");
  // A default-constructed end time is written as 0, as for outages.
  EXPECT_EQ(ToJson(MonitorSession{utils::FromUnix(100), {}, ""}), R"({"StartedAt":100,"EndedAt":0,"EndReason":""})");

  // An empty outage list is written as [], not null.
  DailyOutageReport empty{"2024-03-31", {}, true, 3600};
  EXPECT_EQ(ToJson(empty), R"({"Date":"2024-03-31","Outages":[],"MonitoringActive":true,"MonitoredSec":3600})");
  // MonitoredSec is omitted here and defaults to 0; only the ends of the JSON are checked, since
  // each Outage expands to its full object.
  DailyOutageReport two{"2024-04-01", {Outage{}, Outage{}}, false};
  const std::string j = ToJson(two);
  EXPECT_TRUE(j.starts_with(R"({"Date":"2024-04-01","Outages":[{"StartedAt":0,)")) << j;
  EXPECT_TRUE(j.ends_with(R"(}],"MonitoringActive":false,"MonitoredSec":0})")) << j;
}

}  // namespace
}  // namespace pulsevane::records
