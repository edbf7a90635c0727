#include "export/pdf_report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "utils/logger.h"
#include "utils/service_hosts.h"
#include "export/log.h"

namespace pulsevane::exporting {

namespace {

// The palette.
constexpr Rgb kGreen900{22, 59, 42};
constexpr Rgb kGreen700{31, 91, 60};
constexpr Rgb kGreen100{238, 244, 240};
constexpr Rgb kGreen050{242, 247, 244};
constexpr Rgb kText{25, 36, 31};
constexpr Rgb kMuted{95, 107, 102};
constexpr Rgb kBorder{215, 225, 219};
constexpr Rgb kYellowBg{255, 240, 179};
constexpr Rgb kYellowTxt{122, 86, 0};
constexpr Rgb kRedBg{247, 201, 201};
constexpr Rgb kRedTxt{138, 28, 28};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kMetricLabel{104, 117, 111};
constexpr Rgb kMetricValue{18, 37, 28};
constexpr Rgb kOverviewLabel{64, 80, 71};

// Page geometry, in mm. Nothing is drawn below kPageBottom; the page
// number takes the last kPageNumberH above it, and the content breaks to a
// new page kPageNumberGap above that.
constexpr double kLeft = 14;
constexpr double kTop = 16;
constexpr double kRight = 14;
constexpr double kBottom = 16;
constexpr double kPageBottom = PdfDoc::kPageHeight - kBottom;  // 281
constexpr double kPageNumberH = 4;
constexpr double kPageNumberGap = 2;
constexpr double kBreakAt = kPageBottom - kPageNumberH - kPageNumberGap;  // 275
constexpr double kContentW = PdfDoc::kPageWidth - kLeft - kRight;  // 182

constexpr std::array<double, 5> kDailyWidths{40, 24, 40, 42, 36};
constexpr std::array<double, 7> kLogWidths{27, 22, 36, 25, 20, 28, 24};
constexpr std::array<double, 3> kLegendWidths{46, 48, 40};
constexpr std::array<double, 6> kNetworkWidths{52, 40, 22, 18, 24, 26};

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
    doc_.SetAutoPageBreak(true, PdfDoc::kPageHeight - kBreakAt);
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
    OverviewRow(m_.overview_labels[0], c_.overview.monitoring_time, {});
    OverviewRow(m_.overview_labels[1], c_.overview.connections_observed, c_.overview.connection_items);
    OverviewRow(m_.overview_labels[2], c_.overview.isps_observed, c_.overview.isp_items);

    SectionTitle(m_.summary);
    Paragraph(c_.summary, 10, kText);

    if (!c_.networks.empty()) {
      SectionTitle(m_.networks);
      NetworkRow({m_.network_headers.begin(), m_.network_headers.end()}, true);
      for (const auto& n : c_.networks) {
        if (ctx_.Done()) return;
        NetworkRow({n.name, n.isp, n.watched, n.outages, n.downtime, n.availability}, false);
      }
    }

    doc_.AddPage();
    SectionTitle(m_.daily);
    DailyRow({m_.daily_headers.begin(), m_.daily_headers.end()}, true);
    // The rows are where a long report's time goes. A row that goes on to a
    // further page gets the header there again.
    for (const auto& d : c_.daily) {
      if (ctx_.Done()) return;
      DailyRow({d.date, d.outages, d.total_downtime, d.longest_outage, d.availability}, false);
    }
    Down(3);
    Paragraph(m_.availability_note, 8, kMuted);

    doc_.AddPage();
    SectionTitle(m_.log);
    LogRow({m_.log_headers.begin(), m_.log_headers.end()}, std::nullopt);
    max_log_lines_ = LogCellLines();
    for (const auto& o : c_.log) {
      if (ctx_.Done()) return;
      LogRow({o.started, o.duration_s, o.reason, o.connection, o.isp, o.public_ip, o.end}, o.duration.count());
    }

    Legend();
    SectionTitle(m_.methodology);
    Paragraph(m_.methodology_text, 9, kText);
    Footer();
    PageNumbers();
  }

 private:
  // Back to the left margin, dy lower.
  void Down(double dy) { doc_.SetXy(kLeft, doc_.GetY() + dy); }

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

  void Paragraph(std::string_view text, double size, Rgb color) {
    doc_.SetTextColor(color);
    doc_.SetFont(false, size);
    doc_.MultiCell(kContentW, 5, text);
  }

  void MetricCards() {
    const double top = doc_.GetY();
    const std::array<std::string_view, 4> values{c_.metric.outages, c_.metric.total_downtime,
                                                 c_.metric.longest_outage_duration, c_.metric.availability};
    const std::array<std::string_view, 4> notes{m_.metric_notes[0], m_.metric_notes[1], c_.metric.longest_outage_date,
                                                c_.metric.watched};
    constexpr double kCardW = 45.5;
    constexpr double kInner = 39.5;
    for (std::size_t k = 0; k < 4; ++k) {
      const double x = kLeft + kCardW * static_cast<double>(k);
      doc_.SetFillColor(kGreen050);
      doc_.Rect(x, top, kCardW, 25, "DF");
      doc_.SetXy(x + 3, top + 3);
      doc_.SetTextColor(kMetricLabel);
      FitText(m_.metric_labels[k], false, 8, kInner);
      doc_.Cell(kInner, 4, m_.metric_labels[k]);
      doc_.SetXy(x + 3, top + 7);
      doc_.SetTextColor(kMetricValue);
      FitText(values[k], true, 18, kInner);
      doc_.Cell(kInner, 8, values[k]);
      doc_.SetXy(x + 3, top + 15);
      doc_.SetTextColor(kMuted);
      FitText(notes[k], false, 8, kInner);
      doc_.Cell(kInner, 4, notes[k]);
    }
    doc_.SetXy(kLeft, top + 25);
  }

  // A row of the overview. A value too long for the space left on the page
  // goes to the next page; one too long for any page is cut to the space
  // left (at least kMinLines) and ends with moreItems, the number of `items`
  // (the value's parts) left out.
  void OverviewRow(std::string_view label, std::string_view value, const std::vector<std::string>& items) {
    constexpr double kLabelW = 55;
    constexpr double kValueW = 127;
    constexpr double kLineH = 5;
    constexpr std::size_t kMinLines = 3;
    const auto row_height = [](std::size_t lines) { return std::max(9.0, kLineH * static_cast<double>(lines)); };
    const auto lines_left = [&] {
      const double space = kBreakAt - doc_.GetY();
      return space <= 0 ? std::size_t{0} : static_cast<std::size_t>(std::floor(space / kLineH + 1e-9));
    };
    doc_.SetFont(false, 10);
    std::string text(value);
    std::size_t lines = std::max<std::size_t>(1, doc_.SplitLines(kValueW, text).size());
    if (doc_.GetY() + row_height(lines) > kBreakAt) {
      if (row_height(lines) <= kBreakAt - kTop || lines_left() < kMinLines) doc_.AddPage();
      if (doc_.GetY() + row_height(lines) > kBreakAt) {
        text = CutList(items.empty() ? std::vector<std::string>{text} : items, kValueW, lines_left());
        lines = std::max<std::size_t>(1, doc_.SplitLines(kValueW, text).size());
      }
    }
    const double h = row_height(lines);
    const double y = doc_.GetY();
    doc_.SetXy(kLeft, y);
    doc_.SetFillColor(kGreen100);
    doc_.SetFont(true, 10);
    doc_.SetTextColor(kOverviewLabel);
    doc_.Cell(kLabelW, h, label, true, 0, Align::kLeft, true);
    doc_.SetFillColor(kWhite);
    doc_.Rect(kLeft + kLabelW, y, kValueW, h, "DF");
    doc_.SetTextColor(kText);
    doc_.SetFont(false, 10);
    doc_.SetXy(kLeft + kLabelW, y);
    doc_.MultiCell(kValueW, kLineH, text);
    doc_.SetXy(kLeft, y + h);
  }

  // The first items joined with ";" as the overview joins them, as many as
  // fit max_lines at `width` in the current font, then moreItems with the
  // number of the others.
  std::string CutList(const std::vector<std::string>& items, double width, std::size_t max_lines) const {
    const auto text = [&](std::size_t k) {
      std::string out;
      for (std::size_t i = 0; i < k; ++i) {
        if (i > 0) out += ';';
        out += items[i];
      }
      if (k < items.size()) {
        if (k > 0) out += ';';
        out += FillMessage(m_.more_items, {std::to_string(items.size() - k)});
      }
      return out;
    };
    std::size_t lo = 0;
    std::size_t hi = items.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo + 1) / 2;
      if (doc_.SplitLines(width, text(mid)).size() <= max_lines) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    return text(lo);
  }

  void DailyRow(const std::vector<std::string_view>& cells, bool header) {
    if (doc_.GetY() + 8 > kBreakAt) {
      doc_.AddPage();
      if (!header) DailyRow({m_.daily_headers.begin(), m_.daily_headers.end()}, true);
    }
    doc_.SetFillColor(header ? kGreen700 : kWhite);
    doc_.SetTextColor(header ? kWhite : kText);
    doc_.SetFont(header, 9);
    const double y = doc_.GetY();
    for (std::size_t i = 0; i < kDailyWidths.size(); ++i) {
      doc_.Cell(kDailyWidths[i], 8, i < cells.size() ? cells[i] : "", true, 0, i == 0 ? Align::kLeft : Align::kRight,
                true);
    }
    doc_.SetXy(kLeft, y + 8);
  }

  // A row of the networks' table: one line a cell, a text too long for its
  // cell shortened. A data row on a new page gets the header there again.
  void NetworkRow(const std::vector<std::string_view>& cells, bool header) {
    if (doc_.GetY() + 8 > kBreakAt) {
      doc_.AddPage();
      if (!header) NetworkRow({m_.network_headers.begin(), m_.network_headers.end()}, true);
    }
    doc_.SetFillColor(header ? kGreen700 : kWhite);
    doc_.SetTextColor(header ? kWhite : kText);
    doc_.SetFont(header, header ? 8 : 9);
    const double y = doc_.GetY();
    for (std::size_t i = 0; i < kNetworkWidths.size(); ++i) {
      const std::string_view cell = i < cells.size() ? cells[i] : "";
      // A cell's text keeps a little room from its borders.
      const std::string text = Shorten(cell, kNetworkWidths[i] - 2, 1).first;
      doc_.Cell(kNetworkWidths[i], 8, text, true, 0, i < 2 ? Align::kLeft : Align::kRight, true);
    }
    doc_.SetXy(kLeft, y + 8);
  }

  // The height of a log row whose tallest cell has `lines` lines.
  static double LogRowHeight(std::size_t lines) { return std::max(8.0, 2 + 4 * static_cast<double>(lines)); }

  // The lines a log cell may take so that its row fits a page below the
  // header.
  std::size_t LogCellLines() {
    doc_.SetFont(true, 8);
    std::size_t lines = 1;
    for (std::size_t i = 0; i < kLogWidths.size(); ++i) {
      lines = std::max(lines, doc_.SplitLines(kLogWidths[i], m_.log_headers[i]).size());
    }
    const double space = kBreakAt - kTop - LogRowHeight(lines) - 2;
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(space / 4 + 1e-9)));
  }

  // The text, shortened and ended with "…" when it takes more than
  // max_lines at `width` in the current font; and the lines it takes.
  std::pair<std::string, std::size_t> Shorten(std::string_view text, double width, std::size_t max_lines) const {
    const std::size_t lines = doc_.SplitLines(width, text).size();
    if (lines <= max_lines) return {std::string(text), lines};
    std::vector<std::size_t> cuts;  // where characters begin
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) cuts.push_back(i);
    }
    const auto text_at = [&](std::size_t k) { return std::string(text.substr(0, cuts[k])) + "…"; };
    std::size_t lo = 0;
    std::size_t hi = cuts.size() - 1;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo + 1) / 2;
      if (doc_.SplitLines(width, text_at(mid)).size() <= max_lines) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    std::string out = text_at(lo);
    const std::size_t out_lines = doc_.SplitLines(width, out).size();
    return {std::move(out), out_lines};
  }

  // A row of the outage log; `duration_sec` is none for the header. A data
  // row that goes on to a further page gets the header there again.
  void LogRow(const std::vector<std::string_view>& cells, std::optional<std::int64_t> duration_sec) {
    const bool header = !duration_sec.has_value();
    const double size = header ? 8 : 7.5;
    doc_.SetFont(header, size);
    std::vector<std::string> texts;
    std::size_t lines = 1;
    for (std::size_t i = 0; i < kLogWidths.size(); ++i) {
      const std::string_view cell = i < cells.size() ? cells[i] : "";
      // Measured in the font it is printed in: a highlighted duration is bold.
      doc_.SetFont(header || (i == 1 && *duration_sec >= kYellowFrom), size);
      // The header is never shortened: it sets the limit.
      const std::size_t max_lines = header ? std::numeric_limits<std::size_t>::max() : max_log_lines_;
      auto [text, text_lines] = Shorten(cell, kLogWidths[i], max_lines);
      texts.push_back(std::move(text));
      lines = std::max(lines, text_lines);
    }
    const double h = LogRowHeight(lines);
    if (doc_.GetY() + h > kBreakAt) {
      doc_.AddPage();
      if (!header) LogRow({m_.log_headers.begin(), m_.log_headers.end()}, std::nullopt);
    }
    const double y = doc_.GetY();
    double x = kLeft;
    for (std::size_t i = 0; i < kLogWidths.size(); ++i) {
      Rgb fill = kWhite;
      Rgb text = kText;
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
      doc_.SetXy(x, y + 1);
      doc_.MultiCell(kLogWidths[i], 4, texts[i]);
      x += kLogWidths[i];
    }
    doc_.SetXy(kLeft, y + h);
  }

  void Legend() {
    Down(4);
    if (doc_.GetY() + 8 > kBreakAt) doc_.AddPage();
    const double y = doc_.GetY();
    const std::array<Rgb, 3> fills{kWhite, kYellowBg, kRedBg};
    const std::array<Rgb, 3> texts{kText, kYellowTxt, kRedTxt};
    for (std::size_t i = 0; i < 3; ++i) {
      doc_.SetFillColor(fills[i]);
      doc_.SetTextColor(texts[i]);
      doc_.SetFont(i == 0, 8);
      doc_.Cell(kLegendWidths[i], 8, m_.legend[i], true, 0, Align::kLeft, true);
    }
    doc_.SetXy(kLeft, y + 8);
  }

  void Footer() {
    // The rule and the texts below it stay on one page.
    CheckPageBreak(8 + 3 + 5);
    Down(8);
    const double y = doc_.GetY();
    doc_.SetDrawColor(kBorder);
    doc_.Line(kLeft, y, kLeft + kContentW, y);
    doc_.SetXy(kLeft, y + 3);
    doc_.SetFont(false, 8);
    doc_.SetTextColor(kMuted);
    doc_.Cell(kContentW / 2, 5, m_.footer, false, 0, Align::kLeft, false, site_.url);
    doc_.Cell(kContentW / 2, 5, site_.domain, false, 0, Align::kRight, false, site_.url);
    doc_.Ln();
  }

  // "Page N of M" at the foot of every page, once M is known.
  void PageNumbers() {
    const int pages = doc_.PageCount();
    const std::string total = std::to_string(pages);
    doc_.SetAutoPageBreak(false, kBottom);
    doc_.SetFont(false, 8);
    doc_.SetTextColor(kMuted);
    for (int page = 1; page <= pages; ++page) {
      doc_.SetPage(page);
      doc_.SetXy(kLeft, kPageBottom - kPageNumberH);
      doc_.Cell(kContentW, kPageNumberH, FillMessage(m_.page_number, {std::to_string(page), total}), false, 0,
                Align::kCenter);
    }
  }

  PdfDoc& doc_;
  const ReportContent& c_;
  const PdfMessages& m_;
  const SiteLink& site_;
  const comm::Context& ctx_;
  std::size_t max_log_lines_ = 1;
};

}  // namespace

SiteLink DefaultSiteLink() { return {"https://" + std::string(utils::kWebHost), std::string(utils::kWebHost)}; }

utils::Status GenerateUptimeReport(PdfDoc& doc, const ReportContent& c, const SiteLink& site,
                                   const comm::Context& ctx) {
  Layout(doc, c, site, ctx).Run();
  if (const auto& e = doc.Error()) return utils::Fail(*e);
  if (auto e = ctx.Err()) return utils::Fail(*e);
  return {};
}

utils::Result<std::string> PdfExport(Time start, Time end, const std::vector<Outage>& outages,
                                     const std::vector<MonitorSession>& sessions,
                                     const std::vector<records::NetworkPeriod>& networks, std::string_view lang,
                                     Time now, const SiteLink& site, const comm::Context& ctx) {
  auto overview = GetReportOverview(start, end, outages, sessions, lang, now, ctx);
  if (!overview) {
    Log().Debug("getReportOverview failed");
    return utils::Fail(overview.error());
  }
  auto log = GetFullOutage(start, end, outages, sessions, lang, now, ctx);
  if (!log) return utils::Fail(log.error());

  PdfDoc doc;
  ReportContent c;
  c.period = GetReportPeriod(start, end, lang);
  c.metric = GetMetrics(start, end, outages, sessions, lang, now);
  c.overview = std::move(*overview);
  c.summary = GetSummary(start, end, outages, sessions, lang, now);
  c.daily = GetDailyOutages(start, end, outages, sessions, lang, now, ctx);
  if (auto e = ctx.Err()) return utils::Fail(*e);
  c.log = std::move(*log);
  auto rows = NetworksOf(start, end, networks, outages, sessions, now, ctx);
  if (!rows) return utils::Fail(rows.error());
  c.networks = NetworkLines(*rows, lang);
  c.messages = &Messages(lang);
  if (auto r = GenerateUptimeReport(doc, c, site, ctx); !r) return utils::Fail(r.error());
  return doc.Output();
}

}  // namespace pulsevane::exporting
