#pragma once
// The PDF report of a period: the texts of report_text.h placed on A4 pages
// (title, period, metric cards, overview, summary; the daily table and the
// availability note; the outage log, legend, methodology and footer).

#include <string>
#include <string_view>
#include <vector>

#include "export/pdf_doc.h"
#include "export/report_text.h"
#include "utils/error.h"

namespace pulsevane::exporting {

// Where the title and the footer link to, and the name the footer shows.
struct SiteLink {
  std::string url;     // "https://www.pulsevane.example"
  std::string domain;  // "www.pulsevane.example"
};
// The build's web site.
SiteLink DefaultSiteLink();

struct ReportContent {
  reportPeriod period;
  metrics metric;
  reportOverview overview;
  std::string summary;
  std::vector<dailyOutage> daily;
  std::vector<fullOutage> log;
  const pdfMessages* messages = nullptr;
};

// Lays the report out in `doc` (which must have no page yet); the document's
// first error, if any.
utils::Status generateUptimeReport(PdfDoc& doc, const ReportContent& c, const SiteLink& site);

// The whole report of [start, end) in `lang`, as the bytes of a PDF file.
// Fails, before a document is made, when an outage's network state does not
// decode; or with the document's error.
utils::Result<std::string> PDFExport(Time start, Time end, const std::vector<Outage>& outages,
                                     const std::vector<MonitorSession>& sessions, std::string_view lang, Time now,
                                     const SiteLink& site = DefaultSiteLink());

}  // namespace pulsevane::exporting
