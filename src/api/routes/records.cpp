// GET/DELETE /outages, GET /dailyoutages, GET /sessions.
//
// The lists grow with the history (years of outages make tens of MB of
// JSON), so a list larger than one piece is never held whole: it is made in
// one pass while it is sent, a piece at a time, over HTTP/1.1 in chunks
// (HTTP/1.0: up to the connection's close). The rows come from one
// statement, and so from one read transaction, for as long as the client
// takes each piece as soon as it is made. When the socket does not take a
// piece at once, the read pauses (db::RowReader: no statement, connection
// or lock on the file waits for the client) and goes on where it stopped
// once the piece has gone; a client that does not read thus holds one
// piece and its socket's buffers, for the server's write limit at most.
// Pieces are made on the blocking pool, and sent from the server's threads.
// A read that fails before the first piece has gone is answered 500; after
// it, the answer ends without its last chunk, and the client sees it
// incomplete.
//
// The daily list carries a validator (ETag) from the records' version
// (db::DataVersion): the dashboard asks for it again at every change of the
// connection's status, and a browser that holds the same answer gets 304.

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>

#include "api/routes/router.h"
#include "db/query.h"
#include "config/config.h"
#include "platform/process.h"
#include "stats/stats.h"
#include "utils/logger.h"

namespace pulsevane::api::routes {
namespace {

using utils::Status;

// The size a piece of a list reaches before it is sent (it ends after the
// element that reaches this size).
constexpr std::size_t kPieceBytes = 64 * 1024;

// Whether a stored record [start, end] (end zero: open) overlaps the period
// [from, to) in whole seconds, as the period queries select.
bool Overlaps(Time start, Time end, std::int64_t from, std::int64_t to) {
  return (records::IsZero(end) || utils::UnixSeconds(end) > from) && utils::UnixSeconds(start) < to;
}

std::optional<db::Period> PeriodOf(const DateRange& r) {
  if (r.IsEmpty()) return std::nullopt;
  const auto [start, end] = r.Times();
  return db::Period{start, end};
}

// Hands the memory that large list answers freed back to the system once
// they have stopped for a moment: each leaves a few MB free in the
// allocator's heaps, which would otherwise stay with the process. Right
// after every answer it would cost the next of a quick series as much again
// (the memory faulted back in); so a trim waits until kSettle has passed
// with no list answer under way. Create it before anything the answer
// allocates, so that it ends after all of it.
class MemoryRelease {
 public:
  explicit MemoryRelease(asio::any_io_executor pool) : pool_(std::move(pool)) { running_.fetch_add(1); }
  ~MemoryRelease() {
    if (running_.fetch_sub(1) != 1 || !large_.load()) return;
    last_end_.store(Now());
    if (!scheduled_.exchange(true)) Wait(std::make_shared<asio::steady_timer>(pool_, kSettle));
  }
  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;

  // The answer is written in pieces.
  void Large() { large_.store(true); }

 private:
  static constexpr std::chrono::milliseconds kSettle{500};
  using Clock = std::chrono::steady_clock;
  static Clock::rep Now() { return Clock::now().time_since_epoch().count(); }

  // The timer owns itself and nothing else: it may fire after the request
  // and the router have gone, until the pool is joined. On the pool, off the
  // I/O threads.
  static void Wait(std::shared_ptr<asio::steady_timer> timer) {
    timer->async_wait([timer](const boost::system::error_code& ec) {
      if (ec) {
        scheduled_.store(false);
        return;
      }
      const auto since = Clock::duration(Now() - last_end_.load());
      if (running_.load() > 0 || since < kSettle) {
        timer->expires_after(running_.load() > 0 ? Clock::duration(kSettle) : kSettle - since);
        Wait(timer);
        return;
      }
      scheduled_.store(false);
      if (large_.exchange(false)) platform::ReleaseFreeMemory();
    });
  }

  asio::any_io_executor pool_;
  static inline std::atomic<int> running_{0};
  static inline std::atomic<bool> large_{false};
  static inline std::atomic<bool> scheduled_{false};
  static inline std::atomic<Clock::rep> last_end_{0};
};

// A JSON array of outages (clipped to `clip` when there is one, as
// GetOutages clips them) or of sessions, newest first.
template <class Row>
class ListAnswer {
 public:
  ListAnswer(db::Query& q, std::optional<db::Period> period, Time now, std::string lang)
      : rows_(q, period, db::RowOrder::kNewestFirst), clip_(period), now_(now), lang_(std::move(lang)) {}

  // Writes the list, or its next part, until `w` holds a piece: true once
  // the list is complete.
  utils::Result<bool> Fill(const comm::Context& ctx, utils::json::Writer& w) {
    if (!begun_) {
      w.BeginArray();
      begun_ = true;
    }
    auto more = rows_.Read(ctx, [&](std::int64_t, const Row& row) {
      Write(w, row);
      return w.Str().size() < kPieceBytes;
    });
    if (!more) return std::unexpected(more.error());
    if (*more) return false;
    w.EndArray();
    return true;
  }
  void Pause() { rows_.Pause(); }

 private:
  void Write(utils::json::Writer& w, const Row& row) {
    if constexpr (std::is_same_v<Row, records::Outage>) {
      if (!clip_) {
        records::WriteJson(w, row, row.started_at, row.ended_at, row.duration_sec, lang_);
        return;
      }
      if (const auto c = db::ClipOutage(row, clip_->start, clip_->end, now_)) {
        records::WriteJson(w, row, c->started, c->ended, c->duration_sec, lang_);
      }
    } else {
      records::WriteJson(w, row);
    }
  }

  db::RowReader<Row> rows_;
  const std::optional<db::Period> clip_;
  const Time now_;
  const std::string lang_;
  bool begun_ = false;
};

struct SessionSpan {
  Time start;
  Time end;  // zero while open
};

// One report per local calendar day, oldest first: the day's outages,
// clipped to it and newest first (equal starts by id), and whether a session
// overlapped it. The outages come oldest first; a day is written once an
// outage that begins after it has come (or all have), and `active_` holds
// those that may still reach into the days to come.
class DailyAnswer {
 public:
  // `bounds`: the days' starts and, last, the end of the last day.
  DailyAnswer(db::Query& q, std::vector<Time> bounds, std::vector<SessionSpan> sessions, Time now, std::string lang)
      : bounds_(std::move(bounds)),
        sessions_(std::move(sessions)),
        rows_(q, db::Period{bounds_.front(), bounds_.back()}, db::RowOrder::kOldestFirst),
        now_(now),
        lang_(std::move(lang)) {}

  utils::Result<bool> Fill(const comm::Context& ctx, utils::json::Writer& w) {
    if (!begun_) {
      w.BeginArray();
      begun_ = true;
    }
    if (!rows_done_) {
      auto more = rows_.Read(ctx, [&](std::int64_t id, const records::Outage& o) {
        const std::int64_t start = utils::UnixSeconds(o.started_at);
        while (day_ + 1 < bounds_.size() && start >= utils::UnixSeconds(bounds_[day_ + 1])) WriteDay(w);
        Add(id, o);
        return w.Str().size() < kPieceBytes;
      });
      if (!more) return std::unexpected(more.error());
      if (*more) return false;
      rows_done_ = true;
    }
    while (day_ + 1 < bounds_.size()) {
      WriteDay(w);
      if (w.Str().size() >= kPieceBytes) return false;
    }
    w.EndArray();
    return true;
  }
  void Pause() { rows_.Pause(); }

 private:
  struct Active {
    std::int64_t id = 0;
    records::Outage o;
  };

  // Newest first; equal starts by id.
  void Add(std::int64_t id, const records::Outage& o) {
    Active a;
    if (!spare_.empty()) {
      a = std::move(spare_.back());
      spare_.pop_back();
    }
    a.id = id;
    a.o = o;  // into the spare's buffers
    auto at = active_.begin();
    while (at != active_.end() && at->o.started_at == o.started_at && at->id < id) ++at;
    active_.insert(at, std::move(a));
  }

  void WriteDay(utils::json::Writer& w) {
    const Time day = bounds_[day_], day_end = bounds_[day_ + 1];
    ++day_;
    const std::int64_t from = utils::UnixSeconds(day), to = utils::UnixSeconds(day_end);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < active_.size(); ++i) {
      if (!Overlaps(active_[i].o.started_at, active_[i].o.ended_at, from, to)) continue;
      if (i != kept) std::swap(active_[kept], active_[i]);
      ++kept;
    }
    for (std::size_t i = kept; i < active_.size(); ++i) spare_.push_back(std::move(active_[i]));
    active_.resize(kept);
    while (next_session_ < sessions_.size() && utils::UnixSeconds(sessions_[next_session_].start) < to) {
      open_sessions_.push_back(next_session_++);
    }
    std::erase_if(open_sessions_, [&](std::size_t i) {
      return !Overlaps(sessions_[i].start, sessions_[i].end, from, to);
    });

    // The form of DailyOutageReport, written straight from the stored rows.
    w.BeginObject();
    w.Key("Date").String(utils::FormatDate(day));
    w.Key("Outages").BeginArray();
    for (const auto& a : active_) {
      if (const auto c = db::ClipOutage(a.o, day, day_end, now_)) {
        records::WriteJson(w, a.o, c->started, c->ended, c->duration_sec, lang_);
      }
    }
    w.EndArray();
    w.Key("MonitoringActive").Bool(!open_sessions_.empty());
    w.Key("MonitoredSec").Int(MonitoredSeconds(day, day_end));
    w.EndObject();
  }

  // The seconds of [day, day_end) up to now that the open sessions cover,
  // as the figures count monitored time.
  std::int64_t MonitoredSeconds(Time day, Time day_end) const {
    std::vector<records::MonitorSession> open;
    open.reserve(open_sessions_.size());
    for (const std::size_t i : open_sessions_) open.push_back({sessions_[i].start, sessions_[i].end, {}});
    return stats::CalculatePeriod(day, day_end, {}, open, now_).monitor_active_sec;
  }

  const std::vector<Time> bounds_;
  const std::vector<SessionSpan> sessions_;  // oldest first
  db::RowReader<records::Outage> rows_;
  const Time now_;
  const std::string lang_;
  std::size_t day_ = 0;
  std::vector<Active> active_;  // newest first
  std::vector<Active> spare_;   // retired, their buffers kept
  std::size_t next_session_ = 0;
  std::vector<std::size_t> open_sessions_;
  bool begun_ = false;
  bool rows_done_ = false;
};

// Answers 200 with the list `answer` writes and a line feed, with `headers`
// besides its Content-Type: whole, as SendJson does, when it fits in one
// piece; otherwise in pieces while it is made (see the top of this file).
// `failed` is logged when reading the rows fails.
template <class Answer>
asio::awaitable<void> SendList(const asio::any_io_executor& blocking, Request& req, ResponseWriter& w,
                               Answer& answer, MemoryRelease& release, Headers headers, std::string_view failed) {
  headers.Set("Content-Type", "application/json");
  utils::json::Writer out;
  for (;;) {
    if (req.ctx.Done()) co_return;  // the client has gone
    auto filled = co_await Blocking(blocking, [&] { return answer.Fill(req.ctx, out); });
    if (!filled) {
      if (req.ctx.Done()) co_return;  // the client has gone
      RoutesLog().Error(failed, {{"error", filled.error()}});
      if (w.Sent()) {
        w.Abandon();
      } else {
        co_await SendError(w, StatusCode::kInternalServerError, kInternalError);
      }
      co_return;
    }
    const bool last = *filled;
    if (last && !w.Sent()) {
      std::string json = out.Take();
      json += '\n';
      co_await w.Send(StatusCode::kOk, std::move(headers), std::move(json));
      co_return;
    }
    if (!w.Sent()) {
      release.Large();
      out.Reserve(kPieceBytes + kPieceBytes / 4);
      w.StartBody(StatusCode::kOk, headers);
    }
    std::string with_line_feed;
    if (last) {
      with_line_feed = out.Take();
      with_line_feed += '\n';
    }
    const bool went = w.TryWriteBody(last ? std::string_view(with_line_feed) : std::string_view(out.Str()));
    out.Clear();
    if (!went) {
      // The client takes its time: no read waits for it.
      if (!last) co_await Blocking(blocking, [&] { answer.Pause(); });
      if (!co_await w.Flush()) co_return;
    }
    if (last) co_return;
  }
}

}  // namespace

asio::awaitable<void> Router::Outages(Request& req, ResponseWriter& w) {
  LogRequest(req);
  const auto range =
      co_await RangeOrReject(req, w, req.method == Method::kGet ? RangeBounds::kWithinRecord : RangeBounds::kAny);
  if (!range) co_return;
  if (req.method == Method::kGet) {
    co_await GetOutages(req, w, *range);
  } else {
    co_await DeleteOutages(req, w, *range);
  }
}

asio::awaitable<void> Router::GetOutages(Request& req, ResponseWriter& w, const DateRange& r) {
  MemoryRelease release(blocking_);
  ListAnswer<records::Outage> answer(*query_, PeriodOf(r), utils::Clock::now(), config::cfg_store.GetLanguage());
  co_await SendList(blocking_, req, w, answer, release, {}, "Failed to retrieve outages records.");
}

asio::awaitable<void> Router::DeleteOutages(Request& req, ResponseWriter& w, const DateRange& r) {
  if (!r.IsEmpty()) {
    const auto [start, end] = r.Times();
    auto done = co_await Blocking(blocking_, [&] { return query_->DeleteOutages(req.ctx, start, end); });
    if (!done) {
      RoutesLog().Error(
          "Can't delete outages for specified period of time.",
          {{"start", utils::FormatRfc3339(start)}, {"end", utils::FormatRfc3339(end)}, {"error", done.error()}});
      co_await SendError(w, StatusCode::kInternalServerError, kInternalError);
    }
    co_return;
  }
  auto done = co_await Blocking(blocking_, [&] { return query_->DeleteAllOutages(req.ctx); });
  if (!done) {
    RoutesLog().Error("Can't delete all outages.", {{"error", done.error()}});
    co_await SendError(w, StatusCode::kInternalServerError, kInternalError);
  }
}

asio::awaitable<void> Router::Sessions(Request& req, ResponseWriter& w) {
  LogRequest(req);
  const auto range = co_await RangeOrReject(req, w);
  if (!range) co_return;
  co_await GetSessions(req, w, *range);
}

asio::awaitable<void> Router::GetSessions(Request& req, ResponseWriter& w, const DateRange& r) {
  MemoryRelease release(blocking_);
  // Sessions come whole: nothing is clipped.
  ListAnswer<records::MonitorSession> answer(*query_, PeriodOf(r), utils::Clock::now(), "");
  co_await SendList(blocking_, req, w, answer, release, {}, "Failed to retrieve sessions records.");
}

// One report per local calendar day from the day the first session began up
// to today, from one pass over the outages of the whole span: the same answer
// as a pair of period queries per day.
asio::awaitable<void> Router::DailyOutages(Request& req, ResponseWriter& w) {
  LogRequest(req);
  MemoryRelease release(blocking_);
  // Read before the records: an answer is never older than its tag.
  auto version = co_await Blocking(blocking_, [&] { return query_->GetDataVersion(req.ctx); });
  if (!version) {
    RoutesLog().Error("Failed to retrieve outages records.", {{"error", version.error()}});
    co_await SendError(w, StatusCode::kInternalServerError, kInternalError);
    co_return;
  }
  auto first = co_await Blocking(blocking_, [&] { return query_->GetFirstMonitorSession(req.ctx); });
  if (!first) {
    if (first.error().Is(db::kErrNoSessions)) {
      co_await SendJson(w, "[]");
    } else {
      RoutesLog().Error("Failed to retrieve monitor session.", {{"error", first.error()}});
      co_await SendError(w, StatusCode::kInternalServerError, kInternalError);
    }
    co_return;
  }

  const Time now = utils::Clock::now();
  std::vector<Time> bounds;
  utils::DayRangeIter(utils::DayStart(first->started_at), now, [&](Time day, utils::Duration) {
    bounds.push_back(day);
    return true;
  });
  if (bounds.empty()) {
    co_await SendJson(w, "[]");
    co_return;
  }
  bounds.push_back(utils::NextDayStart(bounds.back()));
  const std::string lang = config::cfg_store.GetLanguage();

  // The answer follows from the records, the language and the days (the
  // zone's too); while an outage is open, also from the second it is made.
  Headers headers;
  if (*version) {
    const db::DataVersion& v = **version;
    const std::string tag = EntityTag("dailyoutages", {std::to_string(v.file), std::to_string(v.changes), lang,
                                                       std::to_string(utils::UnixSeconds(bounds.front())),
                                                       std::to_string(utils::UnixSeconds(bounds.back())),
                                                       v.open_outage ? std::to_string(utils::UnixSeconds(now)) : ""});
    if (MatchesTag(req, tag)) {
      co_await SendNotModified(w, tag);
      co_return;
    }
    headers.Set("ETag", tag);
    headers.Set("Cache-Control", "no-cache");
  }

  std::vector<SessionSpan> spans;
  {
    auto sessions = co_await Blocking(blocking_, [&] {
      return query_->GetMonitorSessions(req.ctx, bounds.front(), bounds.back());
    });
    if (!sessions) {
      RoutesLog().Error("Failed to retrieve sessions records.", {{"error", sessions.error()}});
      co_await SendError(w, StatusCode::kInternalServerError, kInternalError);
      co_return;
    }
    spans.reserve(sessions->size());
    for (const auto& s : *sessions) spans.push_back({s.started_at, s.ended_at});
    std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  }

  DailyAnswer answer(*query_, std::move(bounds), std::move(spans), now, lang);
  co_await SendList(blocking_, req, w, answer, release, std::move(headers), "Failed to retrieve outages records.");
}

}  // namespace pulsevane::api::routes
