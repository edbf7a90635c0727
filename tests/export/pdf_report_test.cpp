// The PDF report as a reader gets it: rendered by poppler, its words found
// with their boxes (pdftotext -bbox) and its colours sampled from the page
// image (pdftoppm at 72 dpi, one pixel a point).

#include "export/pdf_report.h"

#include <gtest/gtest.h>
#include "support/local_time.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "netmon/network_state.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pulsevane::exporting {
namespace {

using namespace std::chrono_literals;
constexpr double kPt = 72.0 / 25.4;  // points per millimetre

using testing::LocalTime;
Time Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) { return LocalTime(y, mo, d, h, mi, s); }

std::string WiFi(const std::string& ssid, const std::string& isp) {
  netmon::NetworkState s;
  auto iface = std::make_shared<netmon::InterfaceRecord>();
  iface->name = "wlan0";
  s.default_iface = iface;
  s.iface_type = netmon::kNitWiFi;
  s.ssid = ssid;
  s.isp = isp;
  s.default_gateway = *netmon::IP::Parse("192.168.1.1");
  return s.String();
}

Outage Out(Time start, std::int64_t seconds, std::string state) {
  Outage o;
  o.started_at = start;
  o.ended_at = start + std::chrono::seconds(seconds);
  o.duration_sec = seconds;
  o.end_reason = std::string(records::kEndReasonRecovered);
  o.network_state = std::move(state);
  o.diagnostics = records::kDiagStatusDnsFailed;
  return o;
}

struct Word {
  double x0, y0, x1, y1;  // points from the top-left corner
  std::string text;
};
struct Page {
  std::vector<Word> words;
  std::string text;  // the words joined by spaces, in reading order
  const Word* Find(std::string_view w) const {
    for (const auto& x : words) {
      if (x.text == w) return &x;
    }
    return nullptr;
  }
};

std::string Unescape(std::string s) {
  const std::pair<const char*, const char*> entities[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}};
  for (const auto& [from, to] : entities) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) s.replace(at, strlen(from), to);
  }
  return s;
}

class PdfReportTest : public ::testing::Test {
 protected:
  // Writes the report and reads it back.
  void Render(const std::vector<Outage>& outages, const std::vector<MonitorSession>& sessions, Time start, Time end,
              std::string_view lang, const std::vector<records::NetworkPeriod>& networks = {}) {
    auto pdf = PdfExport(start, end, outages, sessions, networks, lang, end,
                         SiteLink{"https://www.pulsevane.example", "www.pulsevane.example"});
    ASSERT_TRUE(pdf) << pdf.error().message();
    path_ = dir_.Path() + "/report.pdf";
    std::ofstream(path_, std::ios::binary) << *pdf;
    auto r = testing::Run({"pdftotext", "-bbox", path_, "-"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    pages_.clear();
    static const std::regex kWord(
        R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("<page ") != std::string::npos) pages_.emplace_back();
      std::smatch m;
      if (!pages_.empty() && std::regex_search(line, m, kWord)) {
        Word w{std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), Unescape(m[5])};
        pages_.back().text += (pages_.back().text.empty() ? "" : " ") + w.text;
        pages_.back().words.push_back(std::move(w));
      }
    }
  }

  // The colour of page `page` (1-based) at (x, y) points.
  std::array<int, 3> Pixel(int page, double x, double y) {
    const std::string prefix = dir_.Path() + "/page";
    auto r = testing::Run({"pdftoppm", "-r", "72", "-f", std::to_string(page), "-l", std::to_string(page),
                           "-singlefile", path_, prefix});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::ifstream in(prefix + ".ppm", std::ios::binary);
    std::string magic;
    int w = 0, h = 0, max = 0;
    in >> magic >> w >> h >> max;
    in.get();
    std::vector<unsigned char> px(static_cast<std::size_t>(w * h * 3));
    in.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size()));
    const auto at = static_cast<std::size_t>((static_cast<int>(y) * w + static_cast<int>(x)) * 3);
    return {px[at], px[at + 1], px[at + 2]};
  }

  // Whether page `page` (1-based) is white everywhere below y points.
  bool BlankBelow(int page, double y) {
    const std::string prefix = dir_.Path() + "/page";
    auto r = testing::Run({"pdftoppm", "-r", "72", "-f", std::to_string(page), "-l", std::to_string(page),
                           "-singlefile", path_, prefix});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::ifstream in(prefix + ".ppm", std::ios::binary);
    std::string magic;
    int w = 0, h = 0, max = 0;
    in >> magic >> w >> h >> max;
    in.get();
    std::vector<unsigned char> px(static_cast<std::size_t>(w * h * 3));
    in.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size()));
    if (!in || w == 0) return false;
    for (auto at = static_cast<std::size_t>(static_cast<int>(std::ceil(y)) * w * 3); at < px.size(); ++at) {
      if (px[at] != 255) return false;
    }
    return true;
  }

  // Every word of every page inside the margins and above the page's
  // bottom margin, nothing at all drawn into that margin, no page blank
  // (more than its number).
  void ExpectEveryPageInsideItsArea() {
    for (std::size_t p = 0; p < pages_.size(); ++p) {
      SCOPED_TRACE(p + 1);
      EXPECT_GT(pages_[p].words.size(), 4u) << "a blank page";
      for (const Word& w : pages_[p].words) {
        EXPECT_GE(w.x0, 14 * kPt - 0.5) << w.text;
        EXPECT_LE(w.x1, 196 * kPt + 0.5) << w.text;
        EXPECT_GE(w.y0, 16 * kPt - 0.5) << w.text;
        EXPECT_LE(w.y1, 281 * kPt) << w.text;
      }
      EXPECT_TRUE(BlankBelow(static_cast<int>(p + 1), 281 * kPt + 1)) << "drawn into the bottom margin";
    }
  }

  testing::ScopedEnv tz_{"TZ", "Europe/Berlin"};
  testing::TempDir dir_;
  std::string path_;
  std::vector<Page> pages_;
};

TEST_F(PdfReportTest, EveryBlockInBothLanguages) {
  const Time start = Local(2024, 3, 4);
  const Time end = Local(2024, 3, 6);
  const std::vector<MonitorSession> sessions{{start, end, std::string(records::kEndReasonAppShutdown)}};
  const std::vector<Outage> outages{Out(Local(2024, 3, 5, 9), 65, WiFi("Café→Bar", "Süd Netz"))};
  const std::vector<records::NetworkPeriod> networks{
      {start, Local(2024, 3, 5, 8), R"({"IfaceType":"ethernet","VPNActive":true})"},
      {Local(2024, 3, 5, 8), end, WiFi("Café→Bar", "Süd Netz")}};
  struct Case {
    std::string lang;
    std::vector<std::string> page1, page2, page3;
  };
  const std::vector<Case> cases = {
      {"en",
       {"PulseVane Internet Outage Report", "Report period: 4 March 2024 - 5 March 2024", "Outages", "Total downtime",
        "Longest outage", "Availability", "Detected incidents", "5 March at 09:00:00", "Report overview",
        "Monitoring time", "Connections observed", "Wi-Fi: Café.Bar", "ISPs observed", "Süd Netz", "Summary",
        "During the selected period, PulseVane recorded 1 outage with", "PulseVane watched 48 h of the period's 48 h",
        "Availability by network", "Network Provider Watched Outages Downtime Availability",
        "Wired · VPN - 32 h 0 0s 100.00%", "Café.Bar Süd Netz 16 h 1 1m 5s 99.88%"},
       {"Daily breakdown", "Date", "04 March 2024", "05 March 2024", "Availability is calculated"},
       {"Full outage log", "Started", "Public IP", "05 March 09:00:00", "Wi-Fi(Café.Bar)", "Recovered",
        "Duration highlighting", "30 seconds to 5 minutes", "More than 5 minutes", "Methodology",
        "Generated by PulseVane", "www.pulsevane.example"}},
      {"de",
       {"PulseVane Internet-Ausfallbericht", "Berichtszeitraum: 4. März 2024 - 5. März 2024", "Ausfälle",
        "Gesamtausfallzeit", "Längster Ausfall", "Verfügbarkeit", "5. März um 09:00:00", "Berichtsübersicht",
        "Überwachungszeit", "Erfasste Verbindungen", "Erfasste Internetanbieter", "Zusammenfassung",
        "PulseVane 1 Ausfall mit", "Verfügbarkeit nach Netzwerk", "Netzwerk Anbieter Überwacht Ausfälle",
        "Kabelgebunden · VPN - 32 h 0", "Café.Bar Süd Netz 16 h 1"},
       {"Tagesübersicht", "Datum", "04. März 2024", "Die Verfügbarkeit ergibt sich"},
       {"Ausfallprotokoll", "Beginn", "Öffentliche IP", "Endgrund", "Wiederhergestellt", "Markierung der Dauer",
        "Methodik", "Erstellt mit PulseVane"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    Render(outages, sessions, start, end, c.lang, networks);
    ASSERT_EQ(pages_.size(), 3u);
    for (std::size_t p = 0; p < 3; ++p) {
      for (const auto& want : (p == 0 ? c.page1 : p == 1 ? c.page2 : c.page3)) {
        EXPECT_NE(pages_[p].text.find(want), std::string::npos) << "page " << p + 1 << ": " << want << "\n"
                                                                << pages_[p].text;
      }
    }
  }
  auto info = testing::Run({"pdfinfo", path_});
  EXPECT_NE(info.out.find("595.276 x 841.89 pts (A4)"), std::string::npos) << info.out;
}

TEST_F(PdfReportTest, DurationsAreHighlightedFromThirtySecondsAndRedAboveFiveMinutes) {
  const Time start = Local(2024, 3, 4);
  const Time end = Local(2024, 3, 5);
  const std::vector<MonitorSession> sessions{{start, end, std::string(records::kEndReasonAppShutdown)}};
  const std::string net = WiFi("Home", "ISP");
  struct Case {
    std::int64_t seconds;
    std::string started;  // the time word of its row
    std::array<int, 3> fill;
  };
  const std::vector<Case> cases = {
      {29, "10:00:29", {255, 255, 255}},
      {30, "10:00:30", {255, 240, 179}},
      {300, "10:05:00", {255, 240, 179}},
      {301, "10:05:01", {247, 201, 201}},
  };
  std::vector<Outage> outages;
  for (const auto& c : cases) outages.push_back(Out(Local(2024, 3, 4, 10) + std::chrono::seconds(c.seconds), c.seconds, net));
  Render(outages, sessions, start, end, "en");
  ASSERT_EQ(pages_.size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const Word* w = pages_[2].Find(c.started);
    ASSERT_NE(w, nullptr) << pages_[2].text;
    // Inside the Duration column (41 to 63 mm), right of its text.
    const auto px = Pixel(3, 60 * kPt, (w->y0 + w->y1) / 2);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(px[static_cast<std::size_t>(i)], c.fill[static_cast<std::size_t>(i)], 3);
  }
}

// An outage still going on shows its duration so far, highlighted by it;
// a network name stored with bytes that are not UTF-8 prints with "?" in
// their place instead of failing the report.
TEST_F(PdfReportTest, OngoingOutageAndUnreadableNameInTheLog) {
  const Time start = Local(2024, 3, 4);
  const Time end = Local(2024, 3, 5);
  const std::vector<MonitorSession> sessions{{start, Time{}, ""}};
  Outage open = Out(Local(2024, 3, 4, 23, 50), 0, WiFi("Home", "ISP"));
  open.ended_at = Time{};
  open.duration_sec = 0;
  open.end_reason.clear();
  Outage foreign = Out(Local(2024, 3, 4, 12), 10, "");
  foreign.network_state =
      "{\"IfaceType\":\"wifi\",\"SSID\":\"Caf\xE9\",\"ISP\":\"S\xFC"
      "d\"}";
  Render({open, foreign}, sessions, start, end, "en");
  ASSERT_EQ(pages_.size(), 3u);
  const Page& log = pages_[2];
  EXPECT_NE(log.text.find("04 March 23:50:00 10m"), std::string::npos) << log.text;
  EXPECT_NE(log.text.find("Ongoing"), std::string::npos) << log.text;
  EXPECT_NE(log.text.find("Wi-Fi(Caf?) S?d"), std::string::npos) << log.text;
  const Word* w = log.Find("23:50:00");
  ASSERT_NE(w, nullptr);
  const auto px = Pixel(3, 60 * kPt, (w->y0 + w->y1) / 2);
  EXPECT_NEAR(px[0], 247, 3);  // red: more than five minutes
  EXPECT_NEAR(px[1], 201, 3);
  EXPECT_NE(pages_[0].text.find("Wi-Fi: Caf?"), std::string::npos) << pages_[0].text;
}

TEST_F(PdfReportTest, AThreeLineLogRowIsFourteenMillimetresHigh) {
  // An ISP name that takes three lines in its 20 mm column.
  const std::string isp = "Example Telecom Provider Group";
  PdfDoc probe;
  probe.AddPage();
  probe.SetFont(false, 7.5);
  ASSERT_EQ(probe.SplitLines(20, isp).size(), 3u);

  const Time start = Local(2024, 3, 4);
  const Time end = Local(2024, 3, 5);
  const std::vector<MonitorSession> sessions{{start, end, std::string(records::kEndReasonAppShutdown)}};
  // Newest first: the three-line row, then a plain one below it.
  const std::vector<Outage> outages{Out(Local(2024, 3, 4, 12), 10, WiFi("Home", isp)),
                                    Out(Local(2024, 3, 4, 11), 10, WiFi("Home", "ISP"))};
  Render(outages, sessions, start, end, "en");
  const Word* first = pages_[2].Find("12:00:00");
  const Word* second = pages_[2].Find("11:00:00");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NEAR(second->y0 - first->y0, 14 * kPt, 0.5);
}

TEST_F(PdfReportTest, AWideMetricValueIsFittedToItsCard) {
  // Three weeks down in a row make a long downtime text.
  const Time start = Local(2024, 3, 1);
  const Time end = Local(2024, 3, 31);
  const std::vector<MonitorSession> sessions{{start, end, std::string(records::kEndReasonAppShutdown)}};
  const std::vector<Outage> outages{Out(Local(2024, 3, 2, 1, 1, 1), 21 * 86400 + 23 * 3600 + 59 * 60 + 58, WiFi("Home", "ISP"))};
  Render(outages, sessions, start, end, "de");
  // The total-downtime card's value: the words between 59.5 and 105 mm on
  // the value line of the second card.
  // The first card's value "1" (left of 20 mm, below the period line).
  const Word* outages_value = nullptr;
  for (const auto& w : pages_[0].words) {
    if (w.text == "1" && w.x0 < 20 * kPt && w.y0 > 30 * kPt && w.y0 < 60 * kPt) outages_value = &w;
  }
  ASSERT_NE(outages_value, nullptr) << pages_[0].text;
  double left = 1e9, right = 0, height = 0;
  for (const auto& w : pages_[0].words) {
    if (w.y0 > outages_value->y0 - 2 && w.y1 < outages_value->y1 + 2 && w.x0 > 59 * kPt && w.x1 < 105 * kPt) {
      left = std::min(left, w.x0);
      right = std::max(right, w.x1);
      height = std::max(height, w.y1 - w.y0);
    }
  }
  ASSERT_GT(right, left) << pages_[0].text;
  EXPECT_NEAR(right - left, 39.5 * kPt, 1.5);  // fills its width exactly
  EXPECT_LT(height, outages_value->y1 - outages_value->y0);  // in a smaller size than the plain value
}

// Sixty days and 150 outages make both tables continue over pages: each
// continued page starts with the table's header again, and every page says
// which of how many it is, at its foot, in the report's language.
TEST_F(PdfReportTest, PageNumbersAndRepeatedTableHeaders) {
  const Time start = Local(2024, 3, 1);
  const Time end = Local(2024, 4, 30);
  const std::vector<MonitorSession> sessions{{start, end, std::string(records::kEndReasonAppShutdown)}};
  std::vector<Outage> outages;
  for (int i = 0; i < 150; ++i) outages.push_back(Out(end - std::chrono::hours(6 * (i + 1)), 40, WiFi("Home", "ISP")));
  struct Case {
    std::string lang, page, daily_header, log_header;
  };
  const Case cases[] = {
      {"en", "Page %d of %d", "Date Outages Total downtime Longest outage Availability",
       "Started Duration Reason Connection ISP Public IP End"},
      {"de", "Seite %d von %d", "Datum Ausfälle Gesamtausfallzeit Längster Ausfall Verfügbarkeit",
       "Beginn Dauer Ursache Verbindung Anbieter Öffentliche IP Endgrund"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    Render(outages, sessions, start, end, c.lang);
    const auto info = testing::Run({"pdfinfo", path_});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info.out, m, std::regex(R"(Pages:\s+(\d+))"))) << info.out;
    const std::size_t n = std::stoul(m[1]);
    ASSERT_EQ(pages_.size(), n);
    ASSERT_GE(n, 6u);
    std::size_t daily_pages = 0, log_pages = 0;
    for (std::size_t p = 0; p < n; ++p) {
      SCOPED_TRACE(p + 1);
      const Page& page = pages_[p];
      // The number: centred at the foot, above the bottom margin.
      char want[64];
      std::snprintf(want, sizeof want, c.page.c_str(), static_cast<int>(p + 1), static_cast<int>(n));
      ASSERT_TRUE(page.text.ends_with(want)) << page.text;
      const Word& last = page.words.back();
      EXPECT_GT(last.y0, 270 * kPt);
      EXPECT_LT(last.y1, 281 * kPt);
      EXPECT_GT(page.words.size(), 4u) << "a blank page";
      // Rows of a table come below its header on the same page.
      if (p == 0) continue;
      const bool daily = std::regex_search(page.text, std::regex(R"(\d\d\.? (March|März|April) 2024 )"));
      const bool log = std::regex_search(page.text, std::regex(R"(\d\d:\d\d:\d\d)"));
      if (daily) {
        ++daily_pages;
        EXPECT_NE(page.text.find(c.daily_header), std::string::npos) << page.text;
      }
      if (log) {
        ++log_pages;
        const auto header_at = page.text.find(c.log_header);
        ASSERT_NE(header_at, std::string::npos) << page.text;
        std::smatch row;
        ASSERT_TRUE(std::regex_search(page.text, row, std::regex(R"(\d\d:\d\d:\d\d)")));
        EXPECT_LT(header_at, static_cast<std::size_t>(row.position(0))) << page.text;
      }
    }
    EXPECT_EQ(daily_pages, 2u);
    EXPECT_GE(log_pages, 3u);
    EXPECT_TRUE(pages_[2].text.starts_with(c.daily_header)) << pages_[2].text;
  }
}

// With no outages the log is its header alone, followed by the legend and
// the rest; neither connections nor providers were seen.
TEST_F(PdfReportTest, NoOutagesLeaveTheLogItsHeader) {
  const Time start = Local(2024, 3, 1);
  const Time end = Local(2024, 3, 3);
  const std::vector<MonitorSession> sessions{{start, end, std::string(records::kEndReasonAppShutdown)}};
  Render({}, sessions, start, end, "en");
  ASSERT_EQ(pages_.size(), 3u);
  for (const char* want : {"Full outage log", "Started", "Public IP", "Duration highlighting", "Methodology",
                           "Generated by PulseVane", "Page 3 of 3"}) {
    EXPECT_NE(pages_[2].text.find(want), std::string::npos) << want << "\n" << pages_[2].text;
  }
  EXPECT_FALSE(std::regex_search(pages_[2].text, std::regex(R"(\d\d:\d\d:\d\d)"))) << pages_[2].text;
  EXPECT_NE(pages_[0].text.find("2 days - -"), std::string::npos) << pages_[0].text;
}

// Across New Year the log's starts and the longest outage carry their year
// ("28 December 2025"); within one year they do not.
TEST_F(PdfReportTest, YearInDatesAcrossAYearBoundary) {
  struct Case {
    Time start, end;
    bool year;
  };
  const Case cases[] = {
      {Local(2025, 12, 27), Local(2026, 1, 3), true},
      {Local(2025, 12, 1), Local(2026, 1, 1), false},  // ends at the last second of 2025
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.year);
    const std::vector<MonitorSession> sessions{{c.start, c.end, std::string(records::kEndReasonAppShutdown)}};
    const std::vector<Outage> outages{Out(Local(2025, 12, 28, 22, 45), 600, WiFi("Home", "ISP"))};
    Render(outages, sessions, c.start, c.end, "de");
    const auto log = std::find_if(pages_.begin(), pages_.end(),
                                  [](const Page& p) { return p.text.starts_with("Ausfallprotokoll"); });
    ASSERT_NE(log, pages_.end());
    // The Started column of the log's first rows (14 to 41 mm).
    std::string started;
    for (const auto& w : log->words) {
      if (w.x1 < 41 * kPt && w.y1 < 50 * kPt) started += w.text + " ";
    }
    EXPECT_EQ(started, c.year ? "Beginn 28. Dezember 2025 22:45:00 " : "Beginn 28. Dezember 22:45:00 ");
    const bool card = pages_[0].text.find("28. Dezember 2025 um 22:45:00") != std::string::npos;
    EXPECT_EQ(card, c.year) << pages_[0].text;
  }
}

// A traveller's 250 networks and providers: each overview list is cut to
// the space on its page and ends with the number left out; nothing is
// printed or drawn outside the page's printable area, and no page is blank.
TEST_F(PdfReportTest, ManyNetworksStayInsideThePage) {
  const Time start = Local(2024, 1, 1);
  const Time end = Local(2024, 1, 31);
  const std::vector<MonitorSession> sessions{{start, end, std::string(records::kEndReasonAppShutdown)}};
  std::vector<Outage> outages;
  for (int i = 0; i < 250; ++i) {
    char ssid[32], isp[40];
    std::snprintf(ssid, sizeof ssid, "Hotel Guest %03d", i);
    std::snprintf(isp, sizeof isp, "Roaming Partner Carrier %03d", i);
    outages.push_back(Out(end - std::chrono::minutes(150 * (i + 1)), 10, WiFi(ssid, isp)));
  }
  struct Case {
    std::string lang, more;
  };
  for (const Case& c : {Case{"en", R"(… and (\d+) more)"}, Case{"de", R"(… und (\d+) weitere)"}}) {
    SCOPED_TRACE(c.lang);
    Render(outages, sessions, start, end, c.lang);
    ASSERT_GE(pages_.size(), 4u);
    // The overview: its pages come before the daily table's.
    std::string overview;
    std::size_t overview_pages = 0;
    while (overview_pages < pages_.size() && pages_[overview_pages].text.find("Summary") == std::string::npos &&
           pages_[overview_pages].text.find("Zusammenfassung") == std::string::npos) {
      overview += pages_[overview_pages++].text + " ";
    }
    ASSERT_LT(overview_pages, pages_.size());
    overview += pages_[overview_pages].text;
    const std::regex more(c.more);
    std::vector<int> left_out;
    for (std::sregex_iterator it(overview.begin(), overview.end(), more), stop; it != stop; ++it) {
      left_out.push_back(std::stoi((*it)[1]));
    }
    ASSERT_EQ(left_out.size(), 2u) << overview;
    const auto shown = [&](const std::regex& item) {
      return static_cast<int>(std::distance(std::sregex_iterator(overview.begin(), overview.end(), item), {}));
    };
    EXPECT_EQ(shown(std::regex(R"(Wi-Fi: Hotel Guest \d\d\d)")) + left_out[0], 250) << overview;
    EXPECT_EQ(shown(std::regex(R"(Roaming Partner Carrier \d\d\d)")) + left_out[1], 250) << overview;
    EXPECT_GT(left_out[0], 0);
    EXPECT_LT(left_out[0], 200);  // the list takes the space there is

    ExpectEveryPageInsideItsArea();
  }
}

// A provider's name too long for a page is shortened in its log cell, so
// that the row still fits one page below the header.
TEST_F(PdfReportTest, ALogCellLongerThanAPageIsShortened) {
  const Time start = Local(2024, 3, 4);
  const Time end = Local(2024, 3, 5);
  const std::vector<MonitorSession> sessions{{start, end, std::string(records::kEndReasonAppShutdown)}};
  std::string isp;
  for (int i = 0; i < 120; ++i) isp += "Provider " + std::to_string(i) + " ";
  const std::vector<Outage> outages{Out(Local(2024, 3, 4, 12), 10, WiFi("Home", "ISP")),
                                    Out(Local(2024, 3, 4, 11), 10, WiFi("Home", isp)),
                                    Out(Local(2024, 3, 4, 10), 10, WiFi("Home", "ISP"))};
  Render(outages, sessions, start, end, "en");
  ASSERT_EQ(pages_.size(), 5u);
  // The first row on the log's page; the long one alone on the next, below
  // the header, ending in "…"; the third row after it.
  EXPECT_NE(pages_[2].text.find("12:00:00"), std::string::npos) << pages_[2].text;
  EXPECT_TRUE(pages_[3].text.starts_with("Started Duration Reason Connection ISP Public IP End 04 March 11:00:00"))
      << pages_[3].text;
  EXPECT_NE(pages_[3].text.find("…"), std::string::npos) << pages_[3].text;
  EXPECT_EQ(pages_[3].text.find("Provider 119"), std::string::npos) << pages_[3].text;
  EXPECT_NE(pages_[4].text.find("10:00:00"), std::string::npos) << pages_[4].text;
  ExpectEveryPageInsideItsArea();
}

// A report whose context ends is abandoned: it fails with the context's
// error, whether the context ended before it began or in the middle of a
// long one (50,000 outages take a good second to lay out), and never
// returns an unfinished document as a report.
TEST(PdfReportAbandonTest, EndedContextFailsTheReport) {
  const Time start = Local(2022, 1, 1);
  const Time end = Local(2024, 12, 31);
  const std::vector<MonitorSession> sessions{{start, end, std::string(records::kEndReasonAppShutdown)}};
  std::vector<Outage> outages;
  const std::string state = WiFi("Home", "Example Telecom");
  for (int i = 0; i < 50000; ++i) outages.push_back(Out(start + std::chrono::seconds(1800LL * i), 30, state));
  for (const auto after : {0ms, 100ms}) {
    SCOPED_TRACE(after.count());
    auto [ctx, cancel] = comm::WithCancel(comm::Context::Background());
    if (after == 0ms) cancel();
    std::thread stopper([&, cancel = cancel] {
      std::this_thread::sleep_for(after);
      cancel();
    });
    auto pdf = PdfExport(start, end, outages, sessions, {}, "en", end, DefaultSiteLink(), ctx);
    stopper.join();
    ASSERT_FALSE(pdf) << "a report of " << pdf->size() << " bytes";
    EXPECT_TRUE(pdf.error().Is(comm::kErrCanceled)) << pdf.error().message();
  }
}

}  // namespace
}  // namespace pulsevane::exporting
