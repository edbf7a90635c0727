/*
 * Checks the layer that turns outage records and monitoring sessions into the localized strings of
 * the outage report, in English and German. A fixture pins the time zone to Europe/Berlin. It
 * builds one sample day of sessions and outages, and stores each outage's network state as the
 * serialized text that the exporter decodes again. The tests first cover the single formatters:
 * message tables, dates, durations, connections, percents, hours and end reasons. They then cover
 * the computed parts: the period label, metric cards, summary, daily table, overview lists and
 * outage log. Each computed function takes the period bounds, outages, sessions, language and a
 * report moment, which caps how far open outages and open sessions reach.
 */
#include "export/report_text.h"

#include <gtest/gtest.h>
#include "support/local_time.h"

#include <ctime>

#include "netmon/network_state.h"
#include "support/temp_dir.h"

namespace pulsevane::exporting {
namespace {

using namespace std::chrono_literals;
using records::DiagStatus;

// Both report languages. Loops over this compare each language with its own expected column.
constexpr std::string_view kLangs[] = {"en", "de"};

// Fixture shared by every test here; gtest builds a fresh instance per test, so each test gets the
// zone override and the sample day anew.
class ReportTextTest : public ::testing::Test {
 protected:
  // First, so that the times below are read in this zone.
  pulsevane::testing::ScopedEnv tz_{"TZ", "Europe/Berlin"};

  // A wall-clock time of the test's zone.
  static Time Local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    // Members are initialized in declaration order, so day_, now_ and the sample records built
    // through this helper see the Berlin zone only because tz_ is declared above them.
    return testing::LocalTime(year, month, day, hour, minute, second);
  }
  // 5 March 2024, a Tuesday.
  static Time March5(int hour, int minute = 0, int second = 0) { return Local(2024, 3, 5, hour, minute, second); }

  // Builds the serialized network state an Outage carries, setting only interface type, SSID, ISP
  // and, when given, the public address. The String() form is what the report functions decode
  // again.
  static std::string State(netmon::NetInterfaceType kind, std::string ssid, std::string isp,
                           std::string_view public_ip = "") {
    netmon::NetworkState s;
    s.iface_type = kind;
    s.ssid = std::move(ssid);
    s.isp = std::move(isp);
    // Outages built without an address show "-" in the log's public IP column, as rows B, D and F
    // do.
    if (!public_ip.empty()) s.public_ip = *netmon::IP::Parse(public_ip);
    return s.String();
  }
  // Builds an outage whose stored duration is the whole-second span from start to end, as a
  // finished record carries it. The diagnosis defaults to a plain connectivity failure.
  static Outage O(Time started, Time ended, std::string end_reason, std::string state,
                  DiagStatus diag = records::kDiagConnectivityFailure) {
    Outage o;
    o.started_at = started;
    o.ended_at = ended;
    // A zero end marks an outage still in progress; its stored duration is 0, so the report must
    // derive the time so far itself. Example: 14:03:22 to 14:13:22 gives 600.
    o.duration_sec = records::IsZero(ended) ? 0 : utils::UnixSeconds(ended) - utils::UnixSeconds(started);
    o.end_reason = std::move(end_reason);
    o.network_state = std::move(state);
    o.diagnostics = diag;
    return o;
  }

  // 5 March: monitored 08:00–18:00 (36,000 s), the report made at 20:00.
  // Counted downtime: A 600 s, B 300 s, C (still open) 60 s up to the
  // session's end, D 20 s; E and F lie before monitoring began.
  const Time day_ = March5(0);
  // The period is the half-open day from 5 March 00:00 up to, but not including, 6 March 00:00;
  // its label shows the end one second earlier.
  const Time next_day_ = Local(2024, 3, 6);
  // The report moment lies four hours before the period's end, so only 20 of the 24 hours count;
  // that is the "of 20 h" in the metrics.
  const Time now_ = March5(20);
  // One closed session, 08:00 to 18:00, ended by app shutdown. It bounds monitored time to 10 h
  // and stops the open outage C at 18:00.
  const std::vector<MonitorSession> sessions_{{March5(8), March5(18), "app_shutdown"}};
  // Six outages in input order, which the log keeps, so they are named A to F. A has a DNS
  // diagnosis and an IPv4 address, C is open with an IPv6 address, D has an empty ISP, E has no
  // state at all, and F is a Wi-Fi without SSID.
  const std::vector<Outage> outages_{
      O(March5(14, 3, 22), March5(14, 13, 22), "recovered", State(netmon::kNitWiFi, "Home", "Telekom", "203.0.113.7"),
        records::kDiagStatusDnsFailed),
      O(March5(16), March5(16, 5), "sleep", State(netmon::kNitWiFi, "Home", "Telekom")),
      O(March5(17, 59), Time{}, "", State(netmon::kNitEthernet, "", "Vodafone", "2001:db8::1")),
      O(March5(9), March5(9, 0, 20), "app_shutdown", State(netmon::kNitCellular, "", "")),
      O(March5(7), March5(7, 1), "unknown", ""),
      O(March5(7, 30), March5(7, 31), "recovered", State(netmon::kNitWiFi, "", "easybell")),
  };
};

// Spot-checks both message tables and the language fallbacks. FillMessage puts its arguments into
// a message's placeholders in order; for example {"3", "435"} becomes "Page 3 of 435".
TEST_F(ReportTextTest, MessageTables) {
  const PdfMessages& en = Messages("en");
  const PdfMessages& de = Messages("de");
  EXPECT_EQ(en.title, "PulseVane Internet Outage Report");
  EXPECT_EQ(de.title, "PulseVane Internet-Ausfallbericht");
  EXPECT_EQ(en.period, "Report period: ");
  EXPECT_EQ(de.period, "Berichtszeitraum: ");
  EXPECT_EQ(de.overview, "Berichtsübersicht");
  EXPECT_EQ(en.summary_longest, "The longest outage lasted %s and started on %s. ");
  EXPECT_EQ(de.summary_intro,
            "Im ausgewählten Zeitraum hat PulseVane %d Ausfälle mit einer gesamten Ausfallzeit von %s erfasst. ");
  EXPECT_EQ(en.summary_intro_one,
            "During the selected period, PulseVane recorded %d outage with a combined downtime of %s. ");
  EXPECT_EQ(de.summary_intro_one,
            "Im ausgewählten Zeitraum hat PulseVane %d Ausfall mit einer gesamten Ausfallzeit von %s erfasst. ");
  EXPECT_TRUE(en.methodology_text.ends_with("are excluded from monitored time."));
  EXPECT_TRUE(de.availability_note.starts_with("Die Verfügbarkeit ergibt sich aus der Überwachungszeit"));
  EXPECT_EQ(en.metric_notes[2], "");
  EXPECT_EQ(de.metric_notes[3], "Während der Überwachung");
  EXPECT_EQ(de.overview_labels[2], "Erfasste Internetanbieter");
  EXPECT_EQ(en.daily_headers[4], "Availability");
  EXPECT_EQ(de.log_headers[5], "Öffentliche IP");
  EXPECT_EQ(de.log_headers[6], "Endgrund");
  EXPECT_EQ(en.legend[2], "More than 5 minutes");
  EXPECT_EQ(FillMessage(en.page_number, {"3", "435"}), "Page 3 of 435");
  EXPECT_EQ(FillMessage(de.page_number, {"3", "435"}), "Seite 3 von 435");
  EXPECT_EQ(FillMessage(en.more_items, {"17"}), "… and 17 more");
  EXPECT_EQ(FillMessage(de.more_items, {"17"}), "… und 17 weitere");

  // A language without a table gets the English table object itself, not a copy: the addresses are
  // equal.
  EXPECT_EQ(&Messages("fr"), &en);
  EXPECT_EQ(&Messages(""), &en);
  EXPECT_EQ(ReportLanguage("de"), "de");
  // Only the exact lowercase "de" selects German. Case variants, region suffixes, other languages
  // and the empty string all become "en".
  for (std::string_view other : {"en", "DE", "de_DE", "fr", ""}) EXPECT_EQ(ReportLanguage(other), "en") << other;
}

// Every layout is checked in both languages. German day numbers end in a full stop, and the padded
// layouts write the day with two digits, as in "05" and "09".
TEST_F(ReportTextTest, DatesInEveryLayoutAndLanguage) {
  struct Case {
    Time t;
    DateLayout layout;
    std::string_view en, de;
  };
  const Case cases[] = {
      // German writes a full stop after the day's number.
      {March5(14, 3, 22), DateLayout::kDayMonthYear, "5 March 2024", "5. März 2024"},
      {March5(14, 3, 22), DateLayout::kDayMonthAtTime, "5 March at 14:03:22", "5. März um 14:03:22"},
      {March5(14, 3, 22), DateLayout::kPaddedDayMonthYear, "05 March 2024", "05. März 2024"},
      {March5(14, 3, 22), DateLayout::kPaddedDayMonthTime, "05 March 14:03:22", "05. März 14:03:22"},
      {Local(2026, 12, 16, 8), DateLayout::kDayMonthYear, "16 December 2026", "16. Dezember 2026"},
      {Local(2026, 12, 16, 8), DateLayout::kDayMonthAtTime, "16 December at 08:00:00", "16. Dezember um 08:00:00"},
      // Local time: 00:30 in Berlin is still 4 May in UTC.
      {Local(2024, 5, 5, 0, 30, 5), DateLayout::kDayMonthAtTime, "5 May at 00:30:05", "5. Mai um 00:30:05"},
      {Local(2023, 12, 31, 23, 59, 59), DateLayout::kPaddedDayMonthYear, "31 December 2023", "31. Dezember 2023"},
      {Local(2024, 1, 9, 9, 5, 7), DateLayout::kPaddedDayMonthTime, "09 January 09:05:07", "09. Januar 09:05:07"},
      {Local(2024, 8, 1), DateLayout::kDayMonthYear, "1 August 2024", "1. August 2024"},
      {Local(2025, 12, 16, 22, 45), DateLayout::kDayMonthYearAtTime, "16 December 2025 at 22:45:00",
       "16. Dezember 2025 um 22:45:00"},
      {Local(2026, 1, 2, 7, 8, 9), DateLayout::kPaddedDayMonthYearTime, "02 January 2026 07:08:09",
       "02. Januar 2026 07:08:09"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReportDate(c.t, c.layout, "en"), c.en);
    EXPECT_EQ(ReportDate(c.t, c.layout, "de"), c.de);
  }
  // Fractions of a second are dropped, never rounded.
  EXPECT_EQ(ReportDate(March5(14, 3, 22) + 999ms, DateLayout::kPaddedDayMonthTime, "en"), "05 March 14:03:22");
}

// Durations are cut to whole seconds and split into days, hours, minutes and seconds, leaving out
// zero parts. Example: 3725 s is 1 h, 2 min (120 s) and 5 s, so "1h 2m 5s". The long form uses
// singular words for a count of 1.
TEST_F(ReportTextTest, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view de_short, de_long, en_short, en_long;
  };
  const Case cases[] = {
      {0s, "0 Sek.", "0 Sekunden", "0s", "0 seconds"},
      {1s, "1 Sek.", "1 Sekunde", "1s", "1 second"},
      {1999ms, "1 Sek.", "1 Sekunde", "1s", "1 second"},
      {59s, "59 Sek.", "59 Sekunden", "59s", "59 seconds"},
      {60s, "1 Min.", "1 Minute", "1m", "1 minute"},
      {3725s, "1 Std. 2 Min. 5 Sek.", "1 Stunde 2 Minuten 5 Sekunden", "1h 2m 5s", "1 hour 2 minutes 5 seconds"},
      {86401s, "1 T 1 Sek.", "1 Tag 1 Sekunde", "1d 1s", "1 day 1 second"},
      {2 * 86400s + 2h, "2 T 2 Std.", "2 Tage 2 Stunden", "2d 2h", "2 days 2 hours"},
      // Negative durations are written as zero.
      {-5s, "0 Sek.", "0 Sekunden", "0s", "0 seconds"},
      {std::chrono::nanoseconds::min(), "0 Sek.", "0 Sekunden", "0s", "0 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.count());
    EXPECT_EQ(ReportDuration(c.d, false, "de"), c.de_short);
    EXPECT_EQ(ReportDuration(c.d, true, "de"), c.de_long);
    EXPECT_EQ(ReportDuration(c.d, false, "en"), c.en_short);
    EXPECT_EQ(ReportDuration(c.d, true, "en"), c.en_long);
  }
  // The largest nanosecond count is about 9,223,372,036 s. That is 106751 days (9,223,286,400 s)
  // plus 85,636 s, i.e. 23 h 47 min 16 s, once the fraction is dropped.
  EXPECT_EQ(ReportDuration(std::chrono::nanoseconds::max(), false, "de"), "106751 T 23 Std. 47 Min. 16 Sek.");
}

// Each row computes both languages' results up front and compares them afterwards.
TEST_F(ReportTextTest, ConnectionsPercentsAndEndReasons) {
  struct Case {
    std::string got_en, got_de;
    std::string_view en, de;
  };
  // Connection names change only where German has its own word, and percent strings swap the point
  // for a comma. End reasons match case-sensitively, so "Sleep" falls back to Unknown. ReportHours
  // writes under an hour as whole minutes (3599 s is 59 min). Below ten hours it uses one decimal,
  // cut not rounded: 19,799 s is 5.4997 h, shown "5,4 h". From ten hours it uses whole hours
  // (2,678,399 s is 743 h). Negative input gives 0 min.
  const Case cases[] = {
      {ReportConnection("Unknown", "en"), ReportConnection("Unknown", "de"), "Unknown", "Unbekannt"},
      {ReportConnection("Virtual", "en"), ReportConnection("Virtual", "de"), "Virtual", "Virtuell"},
      {ReportConnection("Cellular", "en"), ReportConnection("Cellular", "de"), "Cellular", "Mobilfunk"},
      {ReportConnection("Bridge", "en"), ReportConnection("Bridge", "de"), "Bridge", "Netzwerkbrücke"},
      {ReportConnection("Wi-Fi", "en"), ReportConnection("Wi-Fi", "de"), "Wi-Fi", "Wi-Fi"},
      {ReportConnection("VPN", "en"), ReportConnection("VPN", "de"), "VPN", "VPN"},
      {ReportPercent("99.95%", "en"), ReportPercent("99.95%", "de"), "99.95%", "99,95%"},
      {ReportPercent("100%", "en"), ReportPercent("100%", "de"), "100%", "100%"},
      {ReportHours(0, "en"), ReportHours(3599, "de"), "0 min", "59 min"},
      {ReportHours(3600, "en"), ReportHours(5 * 3600 + 1799, "de"), "1.0 h", "5,4 h"},
      {ReportHours(35999, "en"), ReportHours(36000, "de"), "9.9 h", "10 h"},
      {ReportHours(744 * 3600 - 1, "en"), ReportHours(-5, "de"), "743 h", "0 min"},
      {ReportEndReason("", "en"), ReportEndReason("", "de"), "Ongoing", "Laufend"},
      {ReportEndReason("sleep", "en"), ReportEndReason("sleep", "de"), "Sleep", "Ruhezustand"},
      {ReportEndReason("recovered", "en"), ReportEndReason("recovered", "de"), "Recovered", "Wiederhergestellt"},
      {ReportEndReason("app_shutdown", "en"), ReportEndReason("app_shutdown", "de"), "App shutdown", "App beendet"},
      {ReportEndReason("unknown", "en"), ReportEndReason("unknown", "de"), "Unknown", "Unbekannt"},
      {ReportEndReason("Sleep", "en"), ReportEndReason("Sleep", "de"), "Unknown", "Unbekannt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got_en, c.en);
    EXPECT_EQ(c.got_de, c.de);
  }
}

// The end shown is the last second inside the half-open period. A period ending 6 March 00:00 ends
// on 5 March, and a week up to 11 March 00:00 ends on 10 March.
TEST_F(ReportTextTest, PeriodShowsItsLastIncludedSecond) {
  const ReportPeriod one_day = GetReportPeriod(day_, next_day_, "de");
  EXPECT_EQ(one_day.start, "5. März 2024");
  EXPECT_EQ(one_day.end, "5. März 2024");

  const ReportPeriod week = GetReportPeriod(Local(2024, 3, 4), Local(2024, 3, 11), "en");
  EXPECT_EQ(week.start, "4 March 2024");
  EXPECT_EQ(week.end, "10 March 2024");

  // An empty period shows its end as it is.
  const ReportPeriod empty = GetReportPeriod(next_day_, next_day_, "en");
  EXPECT_EQ(empty.start, "6 March 2024");
  EXPECT_EQ(empty.end, "6 March 2024");
}

// Counted downtime is 600 + 300 + 60 + 20 = 980 s = 16m 20s, while the count of 6 also includes E
// and F. Availability is (36,000 − 980) / 36,000 = 97.2777…%, shown 97.27%, so the percent is cut
// to two decimals, not rounded. Watched time is 10 h of the 20 h up to the report moment.
TEST_F(ReportTextTest, MetricsAndSummaryOfADayWithOutages) {
  const Metrics en = GetMetrics(day_, next_day_, outages_, sessions_, "en", now_);
  EXPECT_EQ(en.outages, "6");
  EXPECT_EQ(en.total_downtime, "16m 20s");
  EXPECT_EQ(en.longest_outage_duration, "10m");
  EXPECT_EQ(en.longest_outage_date, "5 March at 14:03:22");
  EXPECT_EQ(en.availability, "97.27%");
  EXPECT_EQ(en.watched, "Watched 10 h of 20 h");

  const Metrics de = GetMetrics(day_, next_day_, outages_, sessions_, "de", now_);
  EXPECT_EQ(de.outages, "6");
  EXPECT_EQ(de.total_downtime, "16 Min. 20 Sek.");
  EXPECT_EQ(de.longest_outage_duration, "10 Min.");
  EXPECT_EQ(de.longest_outage_date, "5. März um 14:03:22");
  EXPECT_EQ(de.availability, "97,27%");
  EXPECT_EQ(de.watched, "Überwacht 10 h von 20 h");

  // The summary joins the intro, the longest-outage sentence, the watched-time sentence and the
  // availability note. Each message ends in a space that divides it from the next. The 50.00% is
  // 10 h of 20 h.
  EXPECT_EQ(GetSummary(day_, next_day_, outages_, sessions_, "en", now_),
            "During the selected period, PulseVane recorded 6 outages with a combined downtime of 16 minutes 20 "
            "seconds. The longest outage lasted 10 minutes and started on 5 March at 14:03:22. PulseVane watched 10 h of "
            "the period's 20 h (50.00%). Availability was calculated only from periods when monitoring was active.");
  EXPECT_EQ(GetSummary(day_, next_day_, outages_, sessions_, "de", now_),
            "Im ausgewählten Zeitraum hat PulseVane 6 Ausfälle mit einer gesamten Ausfallzeit von 16 Minuten 20 "
            "Sekunden erfasst. Der längste Ausfall dauerte 10 Minuten und begann am 5. März um 14:03:22. PulseVane "
            "hat 10 h der 20 h des Zeitraums überwacht (50,00%). Die Verfügbarkeit wurde nur für Zeiten mit aktiver Überwachung berechnet.");
}

// When no monitored downtime exists, the longest-outage card shows "-" with an empty date, and the
// summary drops its longest-outage sentence. Availability is then 100.00%. A count of one selects
// the singular intro message.
TEST_F(ReportTextTest, NoCountedDowntimeLeavesOutTheLongestOutage) {
  struct Case {
    const char* name;
    std::vector<Outage> outages;
    std::string_view count, en, de;  // the count and how each language writes it
  };
  const Case cases[] = {
      {"no outages", {}, "0", "0 outages", "0 Ausfälle"},
      // Counted as an outage of the period, but none of it was monitored.
      {"an outage before monitoring began",
       {O(March5(7), March5(7, 10), "recovered", State(netmon::kNitEthernet, "", "Telekom"))},
       "1",
       "1 outage",
       "1 Ausfall"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cards are read in English only; the summaries below check both languages.
    const Metrics m = GetMetrics(day_, next_day_, c.outages, sessions_, "en", now_);
    EXPECT_EQ(m.outages, c.count);
    EXPECT_EQ(m.total_downtime, "0s");
    EXPECT_EQ(m.longest_outage_duration, "-");
    EXPECT_EQ(m.longest_outage_date, "");
    EXPECT_EQ(m.availability, "100.00%");

    EXPECT_EQ(GetSummary(day_, next_day_, c.outages, sessions_, "en", now_),
              "During the selected period, PulseVane recorded " + std::string(c.en) +
                  " with a combined downtime of 0 seconds. PulseVane watched 10 h of the period's 20 h "
                  "(50.00%). Availability was calculated only from periods when monitoring was active.");
    EXPECT_EQ(GetSummary(day_, next_day_, c.outages, sessions_, "de", now_),
              "Im ausgewählten Zeitraum hat PulseVane " + std::string(c.de) +
                  " mit einer gesamten Ausfallzeit von 0 Sekunden erfasst. PulseVane hat 10 h der 20 h des "
                  "Zeitraums überwacht (50,00%). Die Verfügbarkeit wurde nur für Zeiten mit aktiver Überwachung "
                  "berechnet.");
  }

  // With no outages, the overview still reports monitored time in its long duration form and
  // writes "-" for the empty connection and provider lists.
  auto overview = GetReportOverview(day_, next_day_, {}, sessions_, "de", now_);
  ASSERT_TRUE(overview.has_value()) << overview.error().message();
  EXPECT_EQ(overview->monitoring_time, "10 Stunden");
  EXPECT_EQ(overview->connections_observed, "-");
  EXPECT_EQ(overview->isps_observed, "-");
}

// The dates of moments carry their year when the period's first and last
// days lie in different years, or a date lies outside the period's year;
// the whole log column then has it.
TEST_F(ReportTextTest, YearInDatesWhereTheYearIsNotTheOnlyOne) {
  // All outages share one wired state, so only their times differ between cases.
  const auto state = State(netmon::kNitEthernet, "", "Telekom");
  // These two moments lie on either side of New Year, so a period holding both spans two years.
  const Time dec16 = Local(2025, 12, 16, 22, 45);
  const Time jan2 = Local(2026, 1, 2, 8);
  struct Case {
    const char* name;
    Time start, end;
    std::vector<Outage> outages;
    std::vector<std::string_view> started;  // English log column
    std::string_view longest_en, longest_de;
  };
  // In the second case the last included second is 31 December, so both bounds share 2025 and no
  // year appears. In the third case the outage from 23:50 to 00:30 keeps its own start, with year,
  // in the log. The statistics count only its 30 minutes inside the period, which beat the 60 s
  // outage of 2 January. That clipped start lies in 2026, so the card's date has no year.
  const Case cases[] = {
      {"across New Year",
       Local(2025, 12, 1),
       Local(2026, 1, 31),
       {O(jan2, jan2 + 60s, "recovered", state), O(dec16, dec16 + 600s, "recovered", state)},
       {"02 January 2026 08:00:00", "16 December 2025 22:45:00"},
       "16 December 2025 at 22:45:00",
       "16. Dezember 2025 um 22:45:00"},
      {"up to midnight at New Year's Eve",
       Local(2025, 12, 1),
       Local(2026, 1, 1),
       {O(dec16, dec16 + 600s, "recovered", state)},
       {"16 December 22:45:00"},
       "16 December at 22:45:00",
       "16. Dezember um 22:45:00"},
      {"an outage begun the year before",
       Local(2026, 1, 1),
       Local(2026, 1, 31),
       {O(jan2, jan2 + 60s, "recovered", state),
        O(Local(2025, 12, 31, 23, 50), Local(2026, 1, 1, 0, 30), "recovered", state)},
       {"02 January 2026 08:00:00", "31 December 2025 23:50:00"},
       // The statistics count the longest outage from the period's start.
       "1 January at 00:00:00",
       "1. Januar um 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<MonitorSession> sessions{{c.start, c.end, "app_shutdown"}};
    // The session covers the whole period, and the report moment is the period's end, so the
    // report moment cuts nothing.
    auto log = GetFullOutage(c.start, c.end, c.outages, sessions, "en", c.end);
    ASSERT_TRUE(log.has_value()) << log.error().message();
    ASSERT_EQ(log->size(), c.started.size());
    // Rows come back in input order, not sorted by start: the first case lists 2 January before 16
    // December.
    for (std::size_t i = 0; i < log->size(); ++i) EXPECT_EQ((*log)[i].started, c.started[i]);
    EXPECT_EQ(GetMetrics(c.start, c.end, c.outages, sessions, "en", c.end).longest_outage_date, c.longest_en);
    EXPECT_EQ(GetMetrics(c.start, c.end, c.outages, sessions, "de", c.end).longest_outage_date, c.longest_de);
    EXPECT_NE(GetSummary(c.start, c.end, c.outages, sessions, "de", c.end).find(c.longest_de), std::string::npos);
  }
  // Even with no sessions the log keeps the row, and German uses the padded year layout with the
  // day's full stop.
  auto de = GetFullOutage(Local(2025, 12, 1), Local(2026, 1, 31), {O(dec16, dec16 + 60s, "recovered", state)}, {}, "de",
                          Local(2026, 1, 31));
  ASSERT_TRUE(de.has_value());
  EXPECT_EQ(de->front().started, "16. Dezember 2025 22:45:00");
}

// Each calendar day the period touches gets a row for only its part inside the period. On 4 March,
// period and session overlap 12:00–24:00, 43,200 s; 300 s down gives 99.305%, shown 99.30%. On 7
// March the nested outage adds no time, so 1,800 s of 43,200 s gives 95.83%, yet both outages are
// counted.
TEST_F(ReportTextTest, DailyRowsCoverEachDayPartInThePeriod) {
  // From Monday 4 March 12:00 to Thursday 7 March 12:00.
  const Time start = Local(2024, 3, 4, 12);
  const Time end = Local(2024, 3, 7, 12);
  const std::vector<MonitorSession> sessions{
      {Local(2024, 3, 4, 8), Local(2024, 3, 5), "sleep"},  // only 12:00–24:00 is in the period
      // nothing on 5 March
      {Local(2024, 3, 6, 8), Local(2024, 3, 6, 18), "app_shutdown"},
      {Local(2024, 3, 7), Local(2024, 3, 7, 23), "app_shutdown"},
  };
  const std::string net = State(netmon::kNitEthernet, "", "");
  const std::vector<Outage> outages{
      O(Local(2024, 3, 4, 10), Local(2024, 3, 4, 11), "recovered", net),          // before the period
      O(Local(2024, 3, 4, 20), Local(2024, 3, 4, 20, 5), "recovered", net),       // 300 s of 43,200
      O(Local(2024, 3, 7, 10), Local(2024, 3, 7, 10, 30), "recovered", net),      // 1,800 s of 43,200
      O(Local(2024, 3, 7, 10, 10), Local(2024, 3, 7, 10, 20), "recovered", net),  // inside the one before
      O(Local(2024, 3, 7, 13), Local(2024, 3, 7, 13, 10), "recovered", net),      // after the period
  };
  // A month after the period, so the report moment cuts nothing.
  const Time now = Local(2024, 4, 1);

  auto row = [](std::string_view date, std::string_view n, std::string_view down, std::string_view longest,
                std::string_view avail) {
    return std::vector<std::string>{std::string(date), std::string(n), std::string(down), std::string(longest),
                                    std::string(avail)};
  };
  auto cells = [&](std::string_view lang) {
    std::vector<std::vector<std::string>> out;
    for (const auto& d : GetDailyOutages(start, end, outages, sessions, lang, now)) {
      out.push_back({d.date, d.outages, d.total_downtime, d.longest_outage, d.availability});
    }
    return out;
  };
  // 5 March has no session, so every cell is "-". 6 March was monitored without outages and shows
  // "100%" with no decimals, unlike the metric card's "100.00%" for the same case.
  EXPECT_EQ(cells("en"), (std::vector<std::vector<std::string>>{
                             row("04 March 2024", "1", "5m", "5m", "99.30%"),
                             row("05 March 2024", "-", "-", "-", "-"),
                             row("06 March 2024", "0", "0s", "-", "100%"),
                             row("07 March 2024", "2", "30m", "30m", "95.83%"),
                         }));
  EXPECT_EQ(cells("de"), (std::vector<std::vector<std::string>>{
                             row("04. März 2024", "1", "5 Min.", "5 Min.", "99,30%"),
                             row("05. März 2024", "-", "-", "-", "-"),
                             row("06. März 2024", "0", "0 Sek.", "-", "100%"),
                             row("07. März 2024", "2", "30 Min.", "30 Min.", "95,83%"),
                         }));

  // An empty period, and one whose end comes before its start, both give no rows.
  EXPECT_TRUE(GetDailyOutages(end, end, outages, sessions, "en", now).empty());
  EXPECT_TRUE(GetDailyOutages(end, start, outages, sessions, "en", now).empty());
  // A period ending at a midnight has no row for the day it ends on.
  EXPECT_EQ(GetDailyOutages(Local(2024, 3, 6), Local(2024, 3, 7), outages, sessions, "en", now).size(), 1u);
}

// The rows are keyed by calendar date, so the short day must not shift the boundaries of the days
// after it.
TEST_F(ReportTextTest, DailyRowsAcrossTheChangeToSummerTime) {
  // 31 March 2024 has 23 hours in Berlin; the days still begin at midnight,
  // so an outage just after midnight belongs to 1 April.
  const std::vector<MonitorSession> sessions{{Local(2024, 3, 30), Local(2024, 4, 2), "app_shutdown"}};
  const std::vector<Outage> outages{
      O(Local(2024, 4, 1, 0, 30), Local(2024, 4, 1, 0, 40), "recovered", State(netmon::kNitEthernet, "", ""))};
  // The session covers all three days, and the report moment is a month later, so only the day
  // boundaries decide where the outage lands.
  const auto rows = GetDailyOutages(Local(2024, 3, 30), Local(2024, 4, 2), outages, sessions, "en", Local(2024, 5, 1));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].date, "30 March 2024");
  EXPECT_EQ(rows[1].date, "31 March 2024");
  EXPECT_EQ(rows[1].outages, "0");
  EXPECT_EQ(rows[2].date, "01 April 2024");
  EXPECT_EQ(rows[2].outages, "1");
  EXPECT_EQ(rows[2].total_downtime, "10m");
}

// An outage that has not ended has no stored duration yet: the log, the
// cards and the daily table all show the time it has lasted so far, up to
// the report's moment or the period's end, whichever is first.
TEST_F(ReportTextTest, OngoingOutageShowsItsDurationSoFar) {
  // A session with a zero end and empty reason is still open; the report moment then bounds its
  // monitored time.
  const std::vector<MonitorSession> sessions{{March5(8), Time{}, ""}};  // still monitoring
  // The empty end reason is what ReportEndReason renders as Ongoing, and the zero end leaves the
  // duration to be derived.
  Outage open = O(March5(14), Time{}, "", State(netmon::kNitEthernet, "", "Telekom"));
  open.duration_sec = 0;  // as a record read without a period has it
  const std::vector<Outage> outages{open};
  struct Case {
    const char* name;
    Time end, now;
    std::int64_t secs;
    std::string_view en, de, en_long;
  };
  // From 14:00 to 14:12:30.5 is 750 s once the half second is dropped. With the period ending at
  // 14:10, before the 15:00 report moment, the outage counts 600 s. One second in gives 1 s.
  const Case cases[] = {
      // Fractions of a second are dropped, as everywhere.
      {"report during the outage", next_day_, March5(14, 12, 30) + 500ms, 750, "12m 30s", "12 Min. 30 Sek.",
       "12 minutes 30 seconds"},
      {"period ending before now", March5(14, 10), March5(15), 600, "10m", "10 Min.", "10 minutes"},
      {"one second in", next_day_, March5(14, 0, 1), 1, "1s", "1 Sek.", "1 second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string_view lang : kLangs) {
      SCOPED_TRACE(lang);
      const std::string_view want = lang == "de" ? c.de : c.en;
      auto log = GetFullOutage(day_, c.end, outages, sessions, lang, c.now);
      ASSERT_TRUE(log.has_value()) << log.error().message();
      ASSERT_EQ(log->size(), 1u);
      // duration is the numeric whole-second value; duration_s is its localized text.
      EXPECT_EQ(log->front().duration, std::chrono::seconds(c.secs));
      EXPECT_EQ(log->front().duration_s, want);
      EXPECT_EQ(log->front().end, lang == "de" ? "Laufend" : "Ongoing");

      const Metrics m = GetMetrics(day_, c.end, outages, sessions, lang, c.now);
      EXPECT_EQ(m.total_downtime, want);
      EXPECT_EQ(m.longest_outage_duration, want);
      const auto days = GetDailyOutages(day_, c.end, outages, sessions, lang, c.now);
      ASSERT_EQ(days.size(), 1u);
      EXPECT_EQ(days[0].outages, "1");
      EXPECT_EQ(days[0].total_downtime, want);
      EXPECT_EQ(days[0].longest_outage, want);
    }
    // Only the English summary is checked, for the long form of the same duration.
    EXPECT_NE(GetSummary(day_, c.end, outages, sessions, "en", c.now)
                  .find("recorded 1 outage with a combined downtime of " + std::string(c.en_long) + "."),
              std::string::npos);
  }
}

// Connections and ISPs are gathered across outages, kept once each, and sorted by bytes after
// translation, so German puts Mobilfunk after Ethernet. A Wi-Fi without SSID lists as "Wi-Fi: -".
// E, with no state, adds no item, and D's empty ISP adds no provider, leaving four connections.
TEST_F(ReportTextTest, OverviewListsEachConnectionAndProviderOnce) {
  struct Case {
    std::string_view lang, time, connections;
  };
  const Case cases[] = {
      {"en", "10 hours", "Cellular;Ethernet;Wi-Fi: -;Wi-Fi: Home"},
      {"de", "10 Stunden", "Ethernet;Mobilfunk;Wi-Fi: -;Wi-Fi: Home"},
  };
  for (const auto& c : cases) {
    auto ov = GetReportOverview(day_, next_day_, outages_, sessions_, c.lang, now_);
    ASSERT_TRUE(ov.has_value()) << ov.error().message();
    EXPECT_EQ(ov->monitoring_time, c.time);
    EXPECT_EQ(ov->connections_observed, c.connections);
    // Byte order: capitals before small letters.
    EXPECT_EQ(ov->isps_observed, "Telekom;Vodafone;easybell");
    // The items stay apart for a list that has to be cut short.
    EXPECT_EQ(ov->isp_items, (std::vector<std::string>{"Telekom", "Vodafone", "easybell"}));
    EXPECT_EQ(ov->connection_items.size(), 4u);
  }
  // With no outages each item list holds the single placeholder "-".
  auto none = GetReportOverview(day_, next_day_, {}, sessions_, "en", now_);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->connection_items, std::vector<std::string>{"-"});
  EXPECT_EQ(none->isp_items, std::vector<std::string>{"-"});
}

// Rows follow the outages' input order. E and F lie before monitoring yet keep their full 60 s in
// the log. Connections show the SSID in parentheses, with "-" when it is empty; an empty ISP,
// address or state shows "-".
TEST_F(ReportTextTest, OutageLogRows) {
  struct Row {
    std::string_view started;
    std::int64_t secs;
    std::string_view duration, connection, isp, ip, end;
  };
  const Row en[] = {
      {"05 March 14:03:22", 600, "10m", "Wi-Fi(Home)", "Telekom", "203.0.113.7", "Recovered"},
      {"05 March 16:00:00", 300, "5m", "Wi-Fi(Home)", "Telekom", "-", "Sleep"},
      // Still open: the minute up to the end of monitoring, as the cards count it.
      {"05 March 17:59:00", 60, "1m", "Ethernet", "Vodafone", "2001:db8::1", "Ongoing"},
      {"05 March 09:00:00", 20, "20s", "Cellular", "-", "-", "App shutdown"},
      {"05 March 07:00:00", 60, "1m", "-", "-", "-", "Unknown"},
      {"05 March 07:30:00", 60, "1m", "Wi-Fi(-)", "easybell", "-", "Recovered"},
  };
  const Row de[] = {
      {"05. März 14:03:22", 600, "10 Min.", "Wi-Fi(Home)", "Telekom", "203.0.113.7", "Wiederhergestellt"},
      {"05. März 16:00:00", 300, "5 Min.", "Wi-Fi(Home)", "Telekom", "-", "Ruhezustand"},
      {"05. März 17:59:00", 60, "1 Min.", "Ethernet", "Vodafone", "2001:db8::1", "Laufend"},
      {"05. März 09:00:00", 20, "20 Sek.", "Mobilfunk", "-", "-", "App beendet"},
      {"05. März 07:00:00", 60, "1 Min.", "-", "-", "-", "Unbekannt"},
      {"05. März 07:30:00", 60, "1 Min.", "Wi-Fi(-)", "easybell", "-", "Wiederhergestellt"},
  };
  for (std::string_view lang : kLangs) {
    SCOPED_TRACE(lang);
    const auto& want = lang == "de" ? de : en;
    auto log = GetFullOutage(day_, next_day_, outages_, sessions_, lang, now_);
    ASSERT_TRUE(log.has_value()) << log.error().message();
    ASSERT_EQ(log->size(), std::size(want));
    for (std::size_t i = 0; i < log->size(); ++i) {
      SCOPED_TRACE(i);
      const FullOutage& got = (*log)[i];
      EXPECT_EQ(got.started, want[i].started);
      EXPECT_EQ(got.duration, std::chrono::seconds(want[i].secs));
      EXPECT_EQ(got.duration_s, want[i].duration);
      // The reason column is the diagnosis's short text in the report's language, taken from the
      // records module.
      EXPECT_EQ(got.reason, records::ShortStringForLanguage(outages_[i].diagnostics, lang));
      EXPECT_EQ(got.connection, want[i].connection);
      EXPECT_EQ(got.isp, want[i].isp);
      EXPECT_EQ(got.public_ip, want[i].ip);
      EXPECT_EQ(got.end, want[i].end);
    }
  }
  // The reason follows the language.
  EXPECT_NE(GetFullOutage(day_, next_day_, outages_, sessions_, "en", now_)->front().reason,
            GetFullOutage(day_, next_day_, outages_, sessions_, "de", now_)->front().reason);
  // An empty outage list gives an empty log, not an error.
  EXPECT_TRUE(GetFullOutage(day_, next_day_, {}, sessions_, "en", now_)->empty());
}

// A network state that fails to decode makes both the overview and the log fail, rather than
// dropping the row. Two bad records are appended, an invalid public IP and a truncated text. The
// message reported is the one of the earlier record.
TEST_F(ReportTextTest, UndecodableNetworkStateFailsTheReport) {
  std::vector<Outage> outages = outages_;
  outages.push_back(O(March5(12), March5(12, 1), "recovered", R"({"PublicIP":"not-an-ip"})"));
  outages.push_back(O(March5(13), March5(13, 1), "recovered", "{"));
  // The message the decoder gives for the invalid-address record.
  const std::string want = "can't unmarshall PublicIP IP address";

  auto ov = GetReportOverview(day_, next_day_, outages, sessions_, "en", now_);
  ASSERT_FALSE(ov.has_value());
  EXPECT_EQ(ov.error().message(), want);
  auto log = GetFullOutage(day_, next_day_, outages, sessions_, "de", now_);
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().message(), want);

  // The JSON reader's own error passes through.
  netmon::NetworkState probe;
  // The expected text comes from decoding the same input directly, so the check does not depend on
  // the JSON reader's own wording.
  const std::string truncated = probe.UnmarshalJson("{").error().message();
  // Only the truncated record, so the address error cannot come first and hide its message.
  auto only_truncated = std::vector<Outage>{outages.back()};
  EXPECT_EQ(GetFullOutage(day_, next_day_, only_truncated, sessions_, "en", now_).error().message(), truncated);
  EXPECT_EQ(GetReportOverview(day_, next_day_, only_truncated, sessions_, "en", now_).error().message(), truncated);
}

}  // namespace
}  // namespace pulsevane::exporting
