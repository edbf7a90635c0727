// GET /stats, GET /networks, GET and POST /config.

#include <boost/json/stream_parser.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>

#include "api/routes/router.h"
#include "db/query.h"
#include "export/networks.h"
#include "config/config.h"
#include "stats/stats.h"
#include "utils/calendar.h"
#include "utils/json.h"
#include "utils/logger.h"

namespace pulsevane::api::routes {

asio::awaitable<void> Router::Stats(Request& req, ResponseWriter& w) {
  const utils::Logger log = utils::GetLogger();
  // A misspelt or repeated parameter is refused, not passed over: a
  // reference instant that went unread would answer for today instead.
  const auto params = KnownQueryParams(req, {"firstweekday", "start"});
  if (!params) {
    log.Warn("Failed to validate stats query params.", {{"error", params.error()}});
    co_await SendError(w, StatusCode::kBadRequest, "Failed to validate query params.");
    co_return;
  }
  auto param = [&](std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : *params) {
      if (k == key) return v;
    }
    return std::nullopt;
  };
  const auto first_weekday = param("firstweekday");
  if (!first_weekday || (*first_weekday != "mon" && *first_weekday != "sun")) {
    co_await SendError(w, StatusCode::kBadRequest, "Failed to validate query params.");
    co_return;
  }
  const int first_day = *first_weekday == "mon" ? utils::kMonday : utils::kSunday;

  const Time now = utils::Clock::now();
  Time ref = now;
  if (auto start = param("start")) {
    std::int64_t secs = 0;
    const char* b = start->data();
    const char* e = b + start->size();
    if (b != e && *b == '+') ++b;
    const auto [p, ec] = std::from_chars(b, e, secs, 10);
    if (start->empty() || ec != std::errc() || p != e || (b != start->data() && (b == e || *b == '-'))) {
      log.Warn("Failed to validate stats query params.",
               {{"error", "strconv.ParseInt: parsing \"" + *start + "\": invalid syntax"}});
      co_await SendError(w, StatusCode::kBadRequest, "Failed to validate query params.");
      co_return;
    }
    ref = utils::FromUnix(secs);
  }

  const Time from = std::min(utils::WeekStart(ref, first_day), utils::MonthStart(ref));
  // The reference second is part of the period. A far reference has
  // saturated (FromUnix) and stays at the limit.
  const Time to = ref < Time::max() - std::chrono::seconds(1) ? ref + std::chrono::seconds(1) : Time::max();
  // The figures follow from the records over [from, to), an open record
  // counted up to `to` or now, whichever is first. So a past reference
  // answers the same until the records change (and one of today every
  // second anew). Read before the records: an answer is never older than
  // its tag.
  auto version = co_await Blocking(blocking_, [&] { return query_->GetDataVersion(req.ctx); });
  if (!version) {
    log.Error("Failed to query outages.", {{"error", version.error()}});
    co_await SendError(w, StatusCode::kInternalServerError, kInternalError);
    co_return;
  }
  Headers headers;
  headers.Set("Content-Type", "application/json");
  if (*version) {
    const std::string tag =
        EntityTag("stats", {std::to_string((*version)->file), std::to_string((*version)->changes), *first_weekday,
                            std::to_string(utils::UnixSeconds(from)), std::to_string(utils::UnixSeconds(to)),
                            to > now ? std::to_string(utils::UnixSeconds(now)) : ""});
    if (MatchesTag(req, tag)) {
      co_await SendNotModified(w, tag);
      co_return;
    }
    headers.Set("ETag", tag);
    headers.Set("Cache-Control", "no-cache");
  }
  auto outages = co_await Blocking(blocking_, [&] { return query_->GetOutages(req.ctx, from, to); });
  if (!outages) {
    log.Error("Failed to query outages.", {{"error", outages.error()}});
    co_await SendError(w, StatusCode::kInternalServerError, kInternalError);
    co_return;
  }
  auto sessions = co_await Blocking(blocking_, [&] { return query_->GetMonitorSessions(req.ctx, from, to); });
  if (!sessions) {
    log.Error("Failed to query monitor sessions.", {{"error", sessions.error()}});
    co_await SendError(w, StatusCode::kInternalServerError, kInternalError);
    co_return;
  }
  if (sessions->empty()) log.Warn("No monitor sessions read from DB.");

  const auto s = stats::Calculate(ref, first_day, *outages, *sessions);
  utils::json::Writer out;
  out.BeginObject();
  out.Key("day");
  stats::WriteJson(out, s[stats::kDay]);
  out.Key("week");
  stats::WriteJson(out, s[stats::kWeek]);
  out.Key("month");
  stats::WriteJson(out, s[stats::kMonth]);
  out.EndObject();
  std::string json = out.Take();
  json += '\n';
  co_await w.Send(StatusCode::kOk, std::move(headers), std::move(json));
}

asio::awaitable<void> Router::Networks(Request& req, ResponseWriter& w) {
  LogRequest(req);
  const auto range = co_await RangeOrReject(req, w);
  if (!range) co_return;
  const Time now = utils::Clock::now();
  // Without a range: everything recorded.
  const auto [from, to] = range->IsEmpty() ? std::pair{Time::min(), Time::max()} : range->Times();
  auto read = co_await Blocking(blocking_, [&]() -> utils::Result<std::string> {
    auto periods = query_->GetNetworkPeriods(req.ctx, from, to);
    if (!periods) return utils::Fail(periods.error());
    auto outages = query_->GetOutages(req.ctx, from, to);
    if (!outages) return utils::Fail(outages.error());
    auto sessions = query_->GetMonitorSessions(req.ctx, from, to);
    if (!sessions) return utils::Fail(sessions.error());
    auto rows = exporting::NetworksOf(from, to, *periods, *outages, *sessions, now, req.ctx);
    if (!rows) return utils::Fail(rows.error());
    utils::json::Writer out;
    exporting::WriteJson(out, *rows);
    return out.Take();
  });
  if (!read) {
    if (req.ctx.Done()) co_return;  // the client has gone
    RoutesLog().Error("Failed to retrieve network records.", {{"error", read.error()}});
    co_await SendError(w, StatusCode::kInternalServerError, kInternalError);
    co_return;
  }
  co_await SendJson(w, std::move(*read));
}

namespace {

// Reads the first JSON value of the body into a fresh record; what follows
// that value is not read.
utils::Result<config::Config> DecodeConfig(const std::string& body) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return utils::Fail("EOF");
  boost::json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  if (!ec && !p.done()) {
    p.finish(ec);
    if (ec) return utils::Fail("unexpected EOF");
  }
  if (ec) return utils::Fail("invalid JSON: " + ec.message());
  const std::string first = boost::json::serialize(p.release());
  config::Config c;
  if (auto r = config::FromJson(first, c); !r) return utils::Fail(r.error());
  return c;
}

// The settings as the page reads them: with the zone whose days the program
// counts, so that the page draws the same days ("" when the zone has no name
// a browser knows). Never stored and not read back by POST.
std::string WithTimeZone(std::string settings) {
  if (settings.size() < 2 || settings.back() != '}') return settings;
  utils::json::Writer zone;
  zone.String(utils::LocalZoneName());
  settings.pop_back();
  if (settings.size() > 1) settings += ',';
  settings += "\"TimeZone\":";
  settings += zone.Str();
  settings += '}';
  return settings;
}

}  // namespace

asio::awaitable<void> Router::Config(Request& req, ResponseWriter& w) {
  LogRequest(req);
  if (req.method == Method::kGet) {
    co_await SendJson(w, WithTimeZone(config::ToJson(config::cfg_store.Get())));
    co_return;
  }
  if (!HasContentType(req, "application/json")) {
    RoutesLog().Error("Config payload doesn't have application/json content type.");
    co_await SendError(w, StatusCode::kBadRequest, "Config payload doesn't have application/json content type.");
    co_return;
  }
  auto c = DecodeConfig(req.body);
  if (!c) {
    RoutesLog().Error("Failed to decode config.", {{"error", c.error()}});
    co_await SendError(w, StatusCode::kBadRequest, c.error().message());
    co_return;
  }
  // What the monitor could not run with is never stored: it would stop
  // checking the connection without a word to the user.
  if (auto usable = config::CheckConfig(*c); !usable) {
    RoutesLog().Error("Config cannot be used.", {{"error", usable.error()}});
    co_await SendError(w, StatusCode::kBadRequest, usable.error().message());
    co_return;
  }
  // Stored first, then put in force, as one step that no other save
  // overtakes: the settings in force are always the ones the next start
  // reads. A save that cannot be stored changes nothing.
  auto stored = co_await Blocking(config_saves_, [&] {
    auto written = query_->UpdateConfigTable(req.ctx, *c);
    if (written) config::cfg_store.Set(*c);
    return written;
  });
  if (!stored) {
    RoutesLog().Error("Failed to store config.", {{"error", stored.error()}});
    co_await SendError(w, StatusCode::kInternalServerError, kInternalError);
  }
}

}  // namespace pulsevane::api::routes
