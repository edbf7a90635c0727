// GET /csv and GET /pdf: the record of a period as files to keep, a ZIP of
// two CSV documents or the PDF report. Each file is built whole, in the
// report lane (see ReportLane), before a byte of it is sent: on any failure
// the answer is 500 and nothing of the file has left. A build is abandoned
// (and answered as a failure) when its client leaves, when the server cuts
// the request at the end of its shutdown, or when the run stops; a request
// that waits for its turn leaves the queue in the same cases. When the
// queue is full the answer is 503 with Retry-After.

#include <boost/asio/post.hpp>
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "api/routes/router.h"
#include "config/config.h"
#include "db/query.h"
#include "export/csv.h"
#include "export/pdf_report.h"
#include "export/report_text.h"
#include "export/zip.h"
#include "platform/process.h"
#include "stats/stats.h"
#include "utils/logger.h"

namespace pulsevane::api::routes {
namespace {

using namespace std::chrono_literals;

// A finished file, or none when its failure has been logged.
struct File {
  std::string bytes;
  std::string name;
};

// The records of the request's period (everything without a range), both
// read before either is looked at.
struct Records {
  utils::Result<std::vector<records::Outage>> outages;
  utils::Result<std::vector<records::MonitorSession>> sessions;
  bool Ok() const { return outages && sessions; }
};

Records ReadRecords(db::Query& q, const comm::Context& ctx, const DateRange& r) {
  if (r.IsEmpty()) {
    Records all{q.GetAllOutages(ctx), q.GetAllMonitorSessions(ctx)};
    // An outage going on counts up to now, as in a period read.
    if (all.outages) {
      const Time now = utils::Clock::now();
      for (auto& o : *all.outages) {
        if (records::IsZero(o.ended_at)) {
          o.duration_sec =
              std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - o.started_at).count());
        }
      }
    }
    return all;
  }
  const auto [start, end] = r.Times();
  auto outages = q.GetOutages(ctx, start, end);
  auto sessions = q.GetMonitorSessions(ctx, start, end);
  return {std::move(outages), std::move(sessions)};
}

void LogReadFailure(const Records& r, std::string_view message) {
  RoutesLog().Error(message, {{"errOutage", r.outages ? std::string() : r.outages.error().message()},
                              {"errSessions", r.sessions ? std::string() : r.sessions.error().message()}});
}

// "_from_2024-03-01_to_2024-03-31" (local dates of the first second and of
// the last), or nothing when the period holds no outage.
std::string FileSuffix(Time start, Time end, std::size_t outages) {
  if (outages == 0) return "";
  const Time last = end > Time::min() + 1s ? end - 1s : end;
  return "_from_" + utils::FormatDate(start) + "_to_" + utils::FormatDate(last);
}

// The context a build runs under: it ends with the request's (the client
// left, or the server cut the request) or with the run, whichever is first.
class BuildContext {
 public:
  BuildContext(const comm::Context& request, const comm::Context& run) {
    auto [ctx, cancel] = comm::WithCancel(request);
    ctx_ = std::move(ctx);
    run_ended_ = run.OnDone([cancel] { cancel(); });
  }
  const comm::Context& Ctx() const { return ctx_; }

 private:
  comm::Context ctx_;
  comm::Registration run_ended_;
};

std::optional<File> BuildArchive(db::Query& q, const comm::Context& ctx, const DateRange& range) {
  const auto& log = RoutesLog();
  const std::string lang(exporting::ReportLanguage(config::cfg_store.GetLanguage()));
  exporting::ZipWriter zip;
  const Records records = ReadRecords(q, ctx, range);
  if (!records.Ok()) {
    LogReadFailure(records, "Failed to retrieve outages/minitor sessions records.");
    return std::nullopt;
  }
  std::string outages_csv;
  if (auto r = exporting::OutagesExport(*records.outages, lang, outages_csv, ctx); !r) {
    log.Error("Failed to export outages.", {{"error", r.error()}});
    return std::nullopt;
  }
  if (auto r = zip.Add("outages.csv", std::move(outages_csv)); !r) {
    log.Warn("Failed to create outages.csv in archive.", {{"error", r.error()}});
    return std::nullopt;
  }
  const auto [start, end] = ReportTimes(range, *records.outages, *records.sessions);
  std::string summary_csv;
  const auto summary = stats::CalculateSummary(start, end, *records.outages, *records.sessions);
  if (auto r = exporting::SummaryExport(summary, summary_csv); !r) {
    log.Error("Failed to export summary.", {{"error", r.error()}});
    return std::nullopt;
  }
  if (auto r = zip.Add("summary.csv", std::move(summary_csv)); !r) {
    log.Warn("Failed to create summary.csv in archive.", {{"error", r.error()}});
    return std::nullopt;
  }
  // The compression of a long list takes a moment; a build abandoned
  // before it is not finished.
  auto bytes = ctx.Done() ? utils::Result<std::string>(utils::Fail(*ctx.Err())) : zip.Finish();
  if (!bytes) {
    log.Error("Failed to close archive.", {{"error", bytes.error()}});
    return std::nullopt;
  }
  return File{std::move(*bytes), "pulsevane" + FileSuffix(start, end, records.outages->size()) + ".zip"};
}

std::optional<File> BuildReport(db::Query& q, const comm::Context& ctx, const DateRange& range) {
  const std::string lang(exporting::ReportLanguage(config::cfg_store.GetLanguage()));
  const Records records = ReadRecords(q, ctx, range);
  if (!records.Ok()) {
    LogReadFailure(records, "Failed to retrieve outages/monitor sessions records.");
    return std::nullopt;
  }
  const auto [start, end] = ReportTimes(range, *records.outages, *records.sessions);
  auto networks = q.GetNetworkPeriods(ctx, start, end);
  if (!networks) return std::nullopt;  // logged by the query
  auto pdf = exporting::PdfExport(start, end, *records.outages, *records.sessions, *networks, lang,
                                  utils::Clock::now(), exporting::DefaultSiteLink(), ctx);
  if (!pdf) {
    RoutesLog().Error("Failed to export PDF.", {{"error", pdf.error()}});
    return std::nullopt;
  }
  return File{std::move(*pdf), "pulsevane_report" + FileSuffix(start, end, records.outages->size()) + ".pdf"};
}

asio::awaitable<void> SendFile(ResponseWriter& w, std::optional<File>& file, std::string_view content_type) {
  if (!file) {
    co_await SendError(w, StatusCode::kInternalServerError, kInternalError);
    co_return;
  }
  Headers h;
  h.Set("Content-Type", content_type);
  h.Set("Content-Disposition", "attachment;filename=" + file->name);
  co_await w.Send(StatusCode::kOk, std::move(h), std::move(file->bytes));
}

}  // namespace

asio::awaitable<void> Router::SendReport(Request& req, ResponseWriter& w, const DateRange& range, ReportKind kind) {
  const BuildContext build(req.ctx, run_);
  auto pass = co_await report_lane_.Enter(build.Ctx());
  if (!pass && pass.error() == ReportLane::Refusal::kFull) {
    RoutesLog().Warn("Too many reports requested at once; request refused.", {{"URI", req.target}});
    Headers h;
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Retry-After", std::to_string(reports_.retry_after.count()));
    co_await w.Send(StatusCode::kServiceUnavailable, std::move(h),
                    "Too many reports are being built. Please try again in a few seconds.\n");
    co_return;
  }
  if (!pass) {
    // The client has gone or the run is stopping: nobody waits for a file.
    RoutesLog().Debug("Report request left the queue.", [&] { return utils::Attrs{{"URI", req.target}}; });
    co_await SendError(w, StatusCode::kInternalServerError, kInternalError);
    co_return;
  }
  auto file = co_await Blocking(reports_.executor, [&] {
    if (reports_.observe) reports_.observe(true);
    auto built =
        kind == ReportKind::kPdf ? BuildReport(*query_, build.Ctx(), range) : BuildArchive(*query_, build.Ctx(), range);
    if (reports_.observe) reports_.observe(false);
    return built;
  });
  // The next build may start while this file goes out.
  pass->Release();
  co_await SendFile(w, file, kind == ReportKind::kPdf ? "application/pdf" : "application/zip");
  file.reset();
  // What building the files took is handed back to the system once the
  // lane falls idle. Not after every build: the trim holds the allocator's
  // locks while it walks the free memory, and every other request of the
  // server waits for them meanwhile; while reports follow one another,
  // the lane bounds what they hold. The request does not wait for it (its
  // connection would stay open meanwhile); the pool that runs it holds
  // nothing of the router's and is joined by its owner.
  if (report_lane_.Idle()) asio::post(blocking_, [] { platform::ReleaseFreeMemory(); });
}

asio::awaitable<void> Router::Csv(Request& req, ResponseWriter& w) {
  const auto range = co_await RangeOrReject(req, w);
  if (!range) co_return;
  co_await SendReport(req, w, *range, ReportKind::kArchive);
}

asio::awaitable<void> Router::Pdf(Request& req, ResponseWriter& w) {
  const auto range = co_await RangeOrReject(req, w);
  if (!range) co_return;
  co_await SendReport(req, w, *range, ReportKind::kPdf);
}

}  // namespace pulsevane::api::routes
