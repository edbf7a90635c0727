#include "export/pdf_report.h"

#include <algorithm>
#include <array>

#include "utils/logger.h"
#include "utils/service_hosts.h"

namespace pulsevane::exporting {

namespace {

const utils::Logger& Log() {
  static const utils::Logger logger = utils::GetLogger();
  return logger;
}

// The palette.
constexpr RGB kGreen900{22, 59, 42};
constexpr RGB kGreen700{31, 91, 60};
constexpr RGB kGreen100{238, 244, 240};
constexpr RGB kGreen050{242, 247, 244};
constexpr RGB kText{25, 36, 31};
constexpr RGB kMuted{95, 107, 102};
constexpr RGB kBorder{215, 225, 219};
constexpr RGB kYellowBg{255, 240, 179};
constexpr RGB kYellowTxt{122, 86, 0};
constexpr RGB kRedBg{247, 201, 201};
constexpr RGB kRedTxt{138, 28, 28};
constexpr RGB kWhite{255, 255, 255};
constexpr RGB kMetricLabel{104, 117, 111};
constexpr RGB kMetricValue{18, 37, 28};
constexpr RGB kOverviewLabel{64, 80, 71};

// Page geometry, in mm.
constexpr double kLeft = 14;
constexpr double kTop = 16;
constexpr double kRight = 14;
constexpr double kBottom = 16;
constexpr double kBreakAt = PdfDoc::kPageHeight - kBottom;  // 281
constexpr double kContentW = PdfDoc::kPageWidth - kLeft - kRight;  // 182

constexpr std::array<double, 5> kDailyWidths{40, 24, 40, 42, 36};
constexpr std::array<double, 7> kLogWidths{27, 22, 36, 25, 20, 28, 24};
constexpr std::array<double, 3> kLegendWidths{46, 48, 40};

// Outages longer than this many seconds are marked red, from kYellowFrom up
// to it yellow.
constexpr std::int64_t kRedAbove = 300;
constexpr std::int64_t kYellowFrom = 30;

class Layout {
 public:
  Layout(PdfDoc& doc, const ReportContent& c, const SiteLink& site, const comm::Context& ctx)
      : doc_(doc), c_(c), m_(*c.messages), site_(site), ctx_(ctx) {}

  void Run() {
    doc_.SetMargins(kLeft, kTop, kRight);
    doc_.SetAutoPageBreak(true, kBottom);
    doc_.AddPage();
    doc_.SetDrawColor(kBorder);
    doc_.SetLineWidth(0.2);

    doc_.SetFont(true, 22);
    doc_.SetTextColor(kGreen900);
    doc_.Cell(kContentW, 10, m_.title, false, 1, Align::kLeft, false, site_.url);
    doc_.SetFont(false, 11);
    doc_.SetTextColor(kMuted);
    doc_.Cell(kContentW, 8, std::string(m_.period) + c_.period.start + " - " + c_.period.end, false, 1);
    Down(3);

    MetricCards();

    SectionTitle(m_.overview);
    const std::array<std::string_view, 3> values{c_.overview.monitoringTime, c_.overview.connectionsObserved,
                                                 c_.overview.ispsObserved};
    for (std::size_t i = 0; i < values.size(); ++i) OverviewRow(m_.overviewLabels[i], values[i]);

    SectionTitle(m_.summary);
    Paragraph(c_.summary, 10, kText);

    doc_.AddPage();
    SectionTitle(m_.daily);
    DailyRow({m_.dailyHeaders.begin(), m_.dailyHeaders.end()}, true);
    // The rows are where a long report's time goes.
    for (const auto& d : c_.daily) {
      if (ctx_.Done()) return;
      DailyRow({d.date, d.outages, d.totalDowntime, d.longestOutage, d.availability}, false);
    }
    Down(3);
    Paragraph(m_.availabilityNote, 8, kMuted);

    doc_.AddPage();
    SectionTitle(m_.log);
    LogRow({m_.logHeaders.begin(), m_.logHeaders.end()}, std::nullopt);
    for (const auto& o : c_.log) {
      if (ctx_.Done()) return;
      LogRow({o.started, o.durationS, o.reason, o.connection, o.isp, o.publicIP, o.end}, o.duration.count());
    }

    Legend();
    SectionTitle(m_.methodology);
    Paragraph(m_.methodologyText, 9, kText);
    Footer();
  }

 private:
  // Back to the left margin, dy lower.
  void Down(double dy) { doc_.SetXY(kLeft, doc_.GetY() + dy); }

  void CheckPageBreak(double h) {
    if (doc_.GetY() + h > kBreakAt) doc_.AddPage();
  }

  // The font size at which `text` fits `width` (the size itself when it
  // already fits).
  void FitText(std::string_view text, bool bold, double size, double width) {
    doc_.SetFont(bold, size);
    const double w = doc_.GetStringWidth(text);
    if (w > width) doc_.SetFont(bold, size * width / w);
  }

  void SectionTitle(std::string_view title) {
    CheckPageBreak(18);
    Down(6);
    doc_.SetFont(true, 15);
    doc_.SetTextColor(kGreen900);
    doc_.Cell(kContentW, 8, title, false, 1);
  }

  void Paragraph(std::string_view text, double size, RGB color) {
    doc_.SetTextColor(color);
    doc_.SetFont(false, size);
    doc_.MultiCell(kContentW, 5, text);
  }

  void MetricCards() {
    const double top = doc_.GetY();
    const std::array<std::string_view, 4> values{c_.metric.outages, c_.metric.totalDowntime,
                                                 c_.metric.longestOutageDuration, c_.metric.availability};
    const std::array<std::string_view, 4> notes{m_.metricNotes[0], m_.metricNotes[1], c_.metric.longestOutageDate,
                                                m_.metricNotes[3]};
    constexpr double kCardW = 45.5;
    constexpr double kInner = 39.5;
    for (std::size_t k = 0; k < 4; ++k) {
      const double x = kLeft + kCardW * static_cast<double>(k);
      doc_.SetFillColor(kGreen050);
      doc_.Rect(x, top, kCardW, 25, "DF");
      doc_.SetXY(x + 3, top + 3);
      doc_.SetTextColor(kMetricLabel);
      FitText(m_.metricLabels[k], false, 8, kInner);
      doc_.Cell(kInner, 4, m_.metricLabels[k]);
      doc_.SetXY(x + 3, top + 7);
      doc_.SetTextColor(kMetricValue);
      FitText(values[k], true, 18, kInner);
      doc_.Cell(kInner, 8, values[k]);
      doc_.SetXY(x + 3, top + 15);
      doc_.SetTextColor(kMuted);
      FitText(notes[k], false, 8, kInner);
      doc_.Cell(kInner, 4, notes[k]);
    }
    doc_.SetXY(kLeft, top + 25);
  }

  void OverviewRow(std::string_view label, std::string_view value) {
    constexpr double kLabelW = 55;
    constexpr double kValueW = 127;
    doc_.SetFont(false, 10);
    const double lines = static_cast<double>(std::max<std::size_t>(1, doc_.SplitLines(kValueW, value).size()));
    const double h = std::max(9.0, 5 * lines);
    if (doc_.GetY() + h > kBreakAt) doc_.AddPage();
    const double y = doc_.GetY();
    doc_.SetXY(kLeft, y);
    doc_.SetFillColor(kGreen100);
    doc_.SetFont(true, 10);
    doc_.SetTextColor(kOverviewLabel);
    doc_.Cell(kLabelW, h, label, true, 0, Align::kLeft, true);
    doc_.SetFillColor(kWhite);
    doc_.Rect(kLeft + kLabelW, y, kValueW, h, "DF");
    doc_.SetTextColor(kText);
    doc_.SetFont(false, 10);
    doc_.SetXY(kLeft + kLabelW, y);
    doc_.MultiCell(kValueW, 5, value);
    doc_.SetXY(kLeft, y + h);
  }

  void DailyRow(const std::vector<std::string_view>& cells, bool header) {
    CheckPageBreak(8);
    doc_.SetFillColor(header ? kGreen700 : kWhite);
    doc_.SetTextColor(header ? kWhite : kText);
    doc_.SetFont(header, 9);
    const double y = doc_.GetY();
    for (std::size_t i = 0; i < kDailyWidths.size(); ++i) {
      doc_.Cell(kDailyWidths[i], 8, i < cells.size() ? cells[i] : "", true, 0, i == 0 ? Align::kLeft : Align::kRight,
                true);
    }
    doc_.SetXY(kLeft, y + 8);
  }

  // A row of the outage log; `duration_sec` is none for the header.
  void LogRow(const std::vector<std::string_view>& cells, std::optional<std::int64_t> duration_sec) {
    const bool header = !duration_sec.has_value();
    const double size = header ? 8 : 7.5;
    doc_.SetFont(header, size);
    std::size_t lines = 1;
    for (std::size_t i = 0; i < kLogWidths.size(); ++i) {
      lines = std::max(lines, doc_.SplitLines(kLogWidths[i], i < cells.size() ? cells[i] : "").size());
    }
    const double h = std::max(8.0, 2 + 4 * static_cast<double>(lines));
    CheckPageBreak(h);
    const double y = doc_.GetY();
    double x = kLeft;
    for (std::size_t i = 0; i < kLogWidths.size(); ++i) {
      RGB fill = kWhite;
      RGB text = kText;
      bool bold = false;
      if (header) {
        fill = kGreen700;
        text = kWhite;
        bold = true;
      } else if (i == 1 && *duration_sec > kRedAbove) {
        fill = kRedBg;
        text = kRedTxt;
        bold = true;
      } else if (i == 1 && *duration_sec >= kYellowFrom) {
        fill = kYellowBg;
        text = kYellowTxt;
        bold = true;
      }
      doc_.SetFillColor(fill);
      doc_.SetTextColor(text);
      doc_.SetFont(bold, size);
      doc_.Rect(x, y, kLogWidths[i], h, "DF");
      doc_.SetXY(x, y + 1);
      doc_.MultiCell(kLogWidths[i], 4, i < cells.size() ? cells[i] : "");
      x += kLogWidths[i];
    }
    doc_.SetXY(kLeft, y + h);
  }

  void Legend() {
    Down(4);
    if (doc_.GetY() + 8 > kBreakAt) doc_.AddPage();
    const double y = doc_.GetY();
    const std::array<RGB, 3> fills{kWhite, kYellowBg, kRedBg};
    const std::array<RGB, 3> texts{kText, kYellowTxt, kRedTxt};
    for (std::size_t i = 0; i < 3; ++i) {
      doc_.SetFillColor(fills[i]);
      doc_.SetTextColor(texts[i]);
      doc_.SetFont(i == 0, 8);
      doc_.Cell(kLegendWidths[i], 8, m_.legend[i], true, 0, Align::kLeft, true);
    }
    doc_.SetXY(kLeft, y + 8);
  }

  void Footer() {
    Down(8);
    const double y = doc_.GetY();
    doc_.SetDrawColor(kBorder);
    doc_.Line(kLeft, y, kLeft + kContentW, y);
    doc_.SetXY(kLeft, y + 3);
    doc_.SetFont(false, 8);
    doc_.SetTextColor(kMuted);
    doc_.Cell(kContentW / 2, 5, m_.footer, false, 0, Align::kLeft, false, site_.url);
    doc_.Cell(kContentW / 2, 5, site_.domain, false, 0, Align::kRight, false, site_.url);
    doc_.Ln();
  }

  PdfDoc& doc_;
  const ReportContent& c_;
  const pdfMessages& m_;
  const SiteLink& site_;
  const comm::Context& ctx_;
};

}  // namespace

SiteLink DefaultSiteLink() { return {"https://" + std::string(utils::kWebHost), std::string(utils::kWebHost)}; }

utils::Status generateUptimeReport(PdfDoc& doc, const ReportContent& c, const SiteLink& site,
                                   const comm::Context& ctx) {
  Layout(doc, c, site, ctx).Run();
  if (const auto& e = doc.Error()) return utils::Fail(*e);
  if (auto e = ctx.Err()) return utils::Fail(*e);
  return {};
}

utils::Result<std::string> PDFExport(Time start, Time end, const std::vector<Outage>& outages,
                                     const std::vector<MonitorSession>& sessions, std::string_view lang, Time now,
                                     const SiteLink& site, const comm::Context& ctx) {
  auto overview = getReportOverview(start, end, outages, sessions, lang, now, ctx);
  if (!overview) {
    Log().Debug("getReportOverview failed");
    return utils::Fail(overview.error());
  }
  auto log = getFullOutage(start, end, outages, sessions, lang, now, ctx);
  if (!log) return utils::Fail(log.error());

  PdfDoc doc;
  ReportContent c;
  c.period = getReportPeriod(start, end, lang);
  c.metric = getMetrics(start, end, outages, sessions, lang, now);
  c.overview = std::move(*overview);
  c.summary = getSummary(start, end, outages, sessions, lang, now);
  c.daily = getDailyOutages(start, end, outages, sessions, lang, now, ctx);
  if (auto e = ctx.Err()) return utils::Fail(*e);
  c.log = std::move(*log);
  c.messages = &Messages(lang);
  if (auto r = generateUptimeReport(doc, c, site, ctx); !r) return utils::Fail(r.error());
  return doc.Output();
}

}  // namespace pulsevane::exporting
