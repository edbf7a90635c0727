#pragma once
// The PDF report of a period: the texts of report_text.h placed on A4 pages
// (title, period, metric cards, overview, summary; the daily table and the
// availability note; the outage log, legend, methodology and footer).

#include <string>
#include <string_view>
#include <vector>

#include "comm/context.h"
#include "export/pdf_doc.h"
#include "export/networks.h"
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
  ReportPeriod period;
  Metrics metric;
  ReportOverview overview;
  std::string summary;
  std::vector<DailyOutage> daily;
  std::vector<FullOutage> log;
  std::vector<NetworkLine> networks;  // none: the section is left out
  const PdfMessages* messages = nullptr;
};

// Lays the report out in `doc` (which must have no page yet); the document's
// first error, if any. Once ctx has ended it stops between rows and fails
// with ctx's error: the document is then unfinished.
utils::Status GenerateUptimeReport(PdfDoc& doc, const ReportContent& c, const SiteLink& site,
                                   const comm::Context& ctx = comm::Context::Background());

// The whole report of [start, end) in `lang`, as the bytes of a PDF file.
// Fails, before a document is made, when an outage's network state does not
// decode; or with the document's error. A report whose ctx ends while it is
// built is abandoned (between steps, days and rows; the last step, writing
// the finished document out, is not cut) and fails with ctx's error.
utils::Result<std::string> PdfExport(Time start, Time end, const std::vector<Outage>& outages,
                                     const std::vector<MonitorSession>& sessions,
                                     const std::vector<records::NetworkPeriod>& networks, std::string_view lang, Time now,
                                     const SiteLink& site = DefaultSiteLink(),
                                     const comm::Context& ctx = comm::Context::Background());

}  // namespace pulsevane::exporting
