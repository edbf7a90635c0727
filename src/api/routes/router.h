#pragma once
// The one request handler of the loopback server: checks where a request
// comes from, refuses methods a path does not accept, hands API requests to
// their handlers and answers every other path from the dashboard's files.

#include <boost/asio/strand.hpp>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/routes/file_tree.h"
#include "api/routes/http.h"
#include "api/routes/report_lane.h"
#include "records/records.h"
#include "comm/broadcaster.h"
#include "comm/context.h"
#include "metrics/collector.h"

namespace pulsevane::db {
class Query;
}  // namespace pulsevane::db

namespace pulsevane::api::routes {

using records::MonitorSession;
using records::Outage;
using utils::Time;

// The optional period of a request, in Unix seconds; End is the last second
// that belongs to it. Both zero: no period named.
struct DateRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool IsEmpty() const { return start == 0 && end == 0; }
  // [start, endExclusive): End plus one second.
  std::pair<Time, Time> Times() const;
};

// The query parameters of a request, percent-decoded and in order, held to
// one rule: every parameter is well formed, named in `known` (exact case)
// and given at most once. A request without a query string has none; a
// query string that is present but breaks the rule (an unknown, misspelt or
// repeated name, an empty piece, text that does not decode, a bare "?") is
// an error, so that a broken parameter is never taken for an absent one.
using QueryParams = std::vector<std::pair<std::string, std::string>>;
utils::Result<QueryParams> KnownQueryParams(const Request& req, std::initializer_list<std::string_view> known);

// No query string: the empty range. Otherwise the query must hold exactly
// "start" and "end", each a valid timestamp; anything else fails, so a
// malformed range never selects (or deletes) everything.
utils::Result<DateRange> ValidateDateRange(const Request& req);
// The seconds a range may name when it asks for records: the first and the
// last second of the whole UTC days a Time holds (1677-09-22 00:00:00 to
// 2262-04-10 23:59:59). A Time ends 22 to 24 hours beyond them on either
// side, so the local day of either end is held whole in every zone.
inline constexpr std::int64_t kFirstRangeSecond = -9'223'286'400;
inline constexpr std::int64_t kLastRangeSecond = 9'223'286'399;
// A range that reads or reports records must lie inside those bounds: one
// beyond them would otherwise be clamped silently to the limits of a Time
// and answer for a period nobody asked for. The empty range passes.
utils::Status RangeWithinRecord(const DateRange& r);

// Whether a range must lie within the record's bounds (RangeWithinRecord).
// Deleting takes any range: it removes what the range overlaps.
enum class RangeBounds { kWithinRecord, kAny };
// The request's date range; a rejected one is logged and answered 400, and
// none is returned.
asio::awaitable<std::optional<DateRange>> RangeOrReject(Request& req, ResponseWriter& w,
                                                        RangeBounds bounds = RangeBounds::kWithinRecord);
// The period of a report: the range's, or from the earliest record up to now.
std::pair<Time, Time> ReportTimes(const DateRange& r, const std::vector<Outage>& outages,
                                  const std::vector<MonitorSession>& sessions);
// A strong entity tag for an answer of `kind` that follows from `parts`
// alone: equal parts give the same tag within one run of the program, and
// a new run gives new tags.
std::string EntityTag(std::string_view kind, std::initializer_list<std::string_view> parts);
// Whether the request's If-None-Match names `tag` or is "*".
bool MatchesTag(const Request& req, std::string_view tag);
// 304 Not Modified for an answer with `tag`.
asio::awaitable<void> SendNotModified(ResponseWriter& w, std::string_view tag);
// Whether the request's first Content-Type header declares `ct`.
bool HasContentType(const Request& req, std::string_view ct);

class Router {
 public:
  using ConnStatus = comm::Broadcaster<records::ConnState>;

  // `blocking` runs database work off the server's threads. `run` is the
  // run's context: when it ends, report builds in progress are abandoned
  // and waiting ones leave. `reports` says where and how many report
  // builds run (see ReportLane).
  Router(std::shared_ptr<db::Query> query, FileTree content, std::shared_ptr<ConnStatus> conn_status,
         asio::any_io_executor blocking, comm::Context run = comm::Context::Background(),
         ReportLaneOptions reports = {});

  asio::awaitable<void> ServeHttp(Request& req, ResponseWriter& w);

  // Handlers.
  asio::awaitable<void> Outages(Request& req, ResponseWriter& w);
  asio::awaitable<void> DailyOutages(Request& req, ResponseWriter& w);
  asio::awaitable<void> Sessions(Request& req, ResponseWriter& w);
  asio::awaitable<void> Stats(Request& req, ResponseWriter& w);
  asio::awaitable<void> Networks(Request& req, ResponseWriter& w);
  asio::awaitable<void> Metrics(Request& req, ResponseWriter& w);

  // The metrics /metrics serves: by default the database's and the status's
  // only; the program's own also counts its probes' times.
  void UseMetrics(std::shared_ptr<metrics::Collector> collector) { metrics_ = std::move(collector); }
  asio::awaitable<void> Config(Request& req, ResponseWriter& w);
  asio::awaitable<void> Connstatus(Request& req, ResponseWriter& w);
  asio::awaitable<void> Csv(Request& req, ResponseWriter& w);
  asio::awaitable<void> Pdf(Request& req, ResponseWriter& w);

  // The lane report builds go through (for tests and benchmarks).
  const ReportLane& Reports() const { return report_lane_; }

 private:
  using HandlerFn = asio::awaitable<void> (Router::*)(Request&, ResponseWriter&);
  struct RouteEntry {
    HandlerFn handler;
    std::set<Method> methods;
  };

  asio::awaitable<void> GetOutages(Request& req, ResponseWriter& w, const DateRange& r);
  asio::awaitable<void> DeleteOutages(Request& req, ResponseWriter& w, const DateRange& r);
  asio::awaitable<void> GetSessions(Request& req, ResponseWriter& w, const DateRange& r);
  asio::awaitable<void> ServeFile(Request& req, ResponseWriter& w);
  enum class ReportKind { kArchive, kPdf };
  // Builds the report of `range` in the report lane and sends it.
  asio::awaitable<void> SendReport(Request& req, ResponseWriter& w, const DateRange& range, ReportKind kind);

  std::shared_ptr<db::Query> query_;
  FileTree content_;
  std::shared_ptr<ConnStatus> conn_status_;
  std::shared_ptr<metrics::Collector> metrics_;
  asio::any_io_executor blocking_;
  comm::Context run_;
  ReportLaneOptions reports_;
  ReportLane report_lane_;
  // Configuration saves, one at a time in the order they arrive: each is
  // stored and then put in force before the next begins.
  asio::strand<asio::any_io_executor> config_saves_;
  std::map<std::string, RouteEntry, std::less<>> routes_;
};

std::shared_ptr<Router> NewRouter(std::shared_ptr<db::Query> query, FileTree content,
                                  std::shared_ptr<Router::ConnStatus> conn_status, asio::any_io_executor blocking,
                                  comm::Context run = comm::Context::Background(), ReportLaneOptions reports = {});

// The Request: log line of the record and configuration handlers.
void LogRequest(const Request& req);
const utils::Logger& RoutesLog();

}  // namespace pulsevane::api::routes
