// GET/DELETE /outages, GET /dailyoutages, GET /sessions.

#include <algorithm>

#include "api/routes/router.h"
#include "config/config.h"
#include "utils/logger.h"

namespace pulsevane::api::routes {
namespace {

std::string OutagesJSON(const std::vector<types::Outage>& list) {
  const std::string lang = config::CfgStore.GetLanguage();
  utils::json::Writer w;
  w.BeginArray();
  for (const auto& o : list) types::WriteJSON(w, o, lang);
  w.EndArray();
  return w.Take();
}

// Whether a stored record [start, end] (end zero: open) overlaps the period
// [from, to) in whole seconds, as the period queries select.
bool Overlaps(Time start, Time end, std::int64_t from, std::int64_t to) {
  return (types::IsZero(end) || utils::UnixSeconds(end) > from) && utils::UnixSeconds(start) < to;
}

// The request's date range; a rejected one is logged and answered 400, and
// none is returned.
asio::awaitable<std::optional<dateRange>> RangeOrReject(Request& req, ResponseWriter& w) {
  auto range = validateDateRange(req);
  if (range) co_return *range;
  RoutesLog().Warn("Failed to validate query params.", {{"error", range.error()}});
  co_await SendError(w, http::status::bad_request, "Failed to validate query params.");
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> Router::Outages(Request& req, ResponseWriter& w) {
  LogRequest(req);
  const auto range = co_await RangeOrReject(req, w);
  if (!range) co_return;
  if (req.method == http::verb::get) {
    co_await getOutages(req, w, *range);
  } else {
    co_await deleteOutages(req, w, *range);
  }
}

asio::awaitable<void> Router::getOutages(Request& req, ResponseWriter& w, const dateRange& r) {
  auto rows = co_await Blocking(blocking_, [&] {
    if (r.isEmpty()) return query_->GetAllOutages(req.ctx);
    const auto [start, end] = r.times();
    return query_->GetOutages(req.ctx, start, end);
  });
  if (!rows) {
    RoutesLog().Error("Failed to retrieve outages records.", {{"error", rows.error()}});
    co_await SendError(w, http::status::internal_server_error, kInternalError);
    co_return;
  }
  co_await SendJSON(w, OutagesJSON(*rows));
}

asio::awaitable<void> Router::deleteOutages(Request& req, ResponseWriter& w, const dateRange& r) {
  if (!r.isEmpty()) {
    const auto [start, end] = r.times();
    auto done = co_await Blocking(blocking_, [&] { return query_->DeleteOutages(req.ctx, start, end); });
    if (!done) {
      RoutesLog().Error("Can't delete outages for specified period of time.",
                        {{"start", utils::FormatRFC3339(start)}, {"end", utils::FormatRFC3339(end)},
                         {"error", done.error()}});
      co_await SendError(w, http::status::internal_server_error, kInternalError);
    }
    co_return;
  }
  auto done = co_await Blocking(blocking_, [&] { return query_->DeleteAllOutages(req.ctx); });
  if (!done) {
    RoutesLog().Error("Can't delete all outages.", {{"error", done.error()}});
    co_await SendError(w, http::status::internal_server_error, kInternalError);
  }
}

asio::awaitable<void> Router::Sessions(Request& req, ResponseWriter& w) {
  LogRequest(req);
  const auto range = co_await RangeOrReject(req, w);
  if (!range) co_return;
  co_await getSessions(req, w, *range);
}

asio::awaitable<void> Router::getSessions(Request& req, ResponseWriter& w, const dateRange& r) {
  auto rows = co_await Blocking(blocking_, [&] {
    if (r.isEmpty()) return query_->GetAllMonitorSessions(req.ctx);
    const auto [start, end] = r.times();
    return query_->GetMonitorSessions(req.ctx, start, end);
  });
  if (!rows) {
    RoutesLog().Error("Failed to retrieve sessions records.", {{"error", rows.error()}});
    co_await SendError(w, http::status::internal_server_error, kInternalError);
    co_return;
  }
  utils::json::Writer out;
  out.BeginArray();
  for (const auto& s : *rows) types::WriteJSON(out, s);
  out.EndArray();
  co_await SendJSON(w, out.Take());
}

// One report per local calendar day from the day the first session began up
// to today. The records of the whole span are read once and walked day by
// day in memory: the same answer as a pair of period queries per day, at the
// cost of two queries in all.
asio::awaitable<void> Router::DailyOutages(Request& req, ResponseWriter& w) {
  LogRequest(req);
  auto first = co_await Blocking(blocking_, [&] { return query_->GetFirstMonitorSession(req.ctx); });
  if (!first) {
    if (first.error().Is(db::ErrNoSessions)) {
      co_await SendJSON(w, "[]");
    } else {
      RoutesLog().Error("Failed to retrieve monitor session.", {{"error", first.error()}});
      co_await SendError(w, http::status::internal_server_error, kInternalError);
    }
    co_return;
  }

  const Time now = utils::Clock::now();
  std::vector<Time> days;
  utils::DayRangeIter(utils::DayStart(first->StartedAt), now, [&](Time day, utils::Duration) {
    days.push_back(day);
    return true;
  });
  if (days.empty()) {
    co_await SendJSON(w, "[]");
    co_return;
  }
  const Time span_start = days.front();
  const Time span_end = utils::NextDayStart(days.back());

  struct Records {
    utils::Result<std::vector<types::Outage>> outages;
    utils::Result<std::vector<types::MonitorSession>> sessions;
  };
  auto rows = co_await Blocking(blocking_, [&] {
    auto outages = query_->GetOutageRows(req.ctx, span_start, span_end);
    utils::Result<std::vector<types::MonitorSession>> sessions = std::vector<types::MonitorSession>{};
    if (outages) sessions = query_->GetMonitorSessions(req.ctx, span_start, span_end);
    return Records{std::move(outages), std::move(sessions)};
  });
  if (!rows.outages) {
    RoutesLog().Error("Failed to retrieve outages records.", {{"error", rows.outages.error()}});
    co_await SendError(w, http::status::internal_server_error, kInternalError);
    co_return;
  }
  if (!rows.sessions) {
    RoutesLog().Error("Failed to retrieve sessions records.", {{"error", rows.sessions.error()}});
    co_await SendError(w, http::status::internal_server_error, kInternalError);
    co_return;
  }

  // Outages newest first, as the period query orders them. Walking the days
  // oldest first, `active` holds those begun before the day's end that may
  // still reach into it; each day drops those that ended by its start.
  auto& outages = *rows.outages;
  std::stable_sort(outages.begin(), outages.end(),
                   [](const auto& a, const auto& b) { return a.StartedAt > b.StartedAt; });
  auto& sessions = *rows.sessions;
  std::sort(sessions.begin(), sessions.end(),
            [](const auto& a, const auto& b) { return a.StartedAt < b.StartedAt; });
  std::vector<std::size_t> active;  // indices into outages, newest first
  std::size_t next_outage = outages.size();  // walks from the oldest
  std::size_t next_session = 0;
  std::vector<std::size_t> open_sessions;
  const std::string lang = config::CfgStore.GetLanguage();

  utils::json::Writer out;
  out.Reserve(outages.size() * 1024 + days.size() * 64);
  out.BeginArray();
  for (const Time day : days) {
    const Time day_end = utils::NextDayStart(day);
    const std::int64_t from = utils::UnixSeconds(day), to = utils::UnixSeconds(day_end);
    while (next_outage > 0 && utils::UnixSeconds(outages[next_outage - 1].StartedAt) < to) {
      active.insert(active.begin(), --next_outage);
    }
    std::erase_if(active, [&](std::size_t i) { return !Overlaps(outages[i].StartedAt, outages[i].EndedAt, from, to); });

    while (next_session < sessions.size() && utils::UnixSeconds(sessions[next_session].StartedAt) < to) {
      open_sessions.push_back(next_session++);
    }
    std::erase_if(open_sessions, [&](std::size_t i) {
      return !Overlaps(sessions[i].StartedAt, sessions[i].EndedAt, from, to);
    });

    // The form of DailyOutageReport, written straight from the stored rows.
    out.BeginObject();
    out.Key("Date").String(utils::FormatDate(day));
    out.Key("Outages").BeginArray();
    for (const std::size_t i : active) {
      if (const auto clip = db::clipOutage(outages[i], day, day_end, now)) {
        types::WriteJSON(out, outages[i], clip->started, clip->ended, clip->duration_sec, lang);
      }
    }
    out.EndArray();
    out.Key("MonitoringActive").Bool(!open_sessions.empty());
    out.EndObject();
  }
  out.EndArray();
  co_await SendJSON(w, out.Take());
}

}  // namespace pulsevane::api::routes
