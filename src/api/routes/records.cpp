// GET/DELETE /outages, GET /dailyoutages, GET /sessions.
//
// The lists grow with the history (years of outages make tens of MB of
// JSON), so a list larger than one piece is never held whole: it is made
// twice. The first pass makes it only to learn its length (a list that fits
// in one piece is kept and sent as it is); the second makes it again a piece
// at a time, each piece only once the one before has gone to the socket. A
// client that does not read thus holds one piece and its socket's buffers,
// and the answer keeps its bytes, Content-Length and all.
//
// Both passes run on the blocking pool. The first reads the rows in one
// statement (the daily list: in several at once, see DailyTally) and notes
// their ids (db::IdRun); the second reads them again by those ids, a piece's
// worth at a time, so that between pieces no thread, no database connection
// and no lock on the file waits for the client. It writes what the first
// pass saw: the same rows, clock and language, and a row that was still open
// then (an outage going on, the running session) as it was then. Only a row
// deleted in between makes the list shorter than announced; the connection
// then ends early, and the client sees an incomplete answer.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <limits>
#include <span>

#include "api/routes/router.h"
#include "db/query.h"
#include "config/config.h"
#include "platform/process.h"
#include "utils/logger.h"

namespace pulsevane::api::routes {
namespace {

using db::IdRun;
using utils::Status;

// The most of a list the server holds for one client at a time (a piece
// ends after the element that reaches this size).
constexpr std::size_t kPieceBytes = 256 * 1024;

// Whether a stored record [start, end] (end zero: open) overlaps the period
// [from, to) in whole seconds, as the period queries select.
bool Overlaps(Time start, Time end, std::int64_t from, std::int64_t to) {
  return (types::IsZero(end) || utils::UnixSeconds(end) > from) && utils::UnixSeconds(start) < to;
}

std::optional<db::Period> PeriodOf(const dateRange& r) {
  if (r.isEmpty()) return std::nullopt;
  const auto [start, end] = r.times();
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

// Where a pass writes a list: a JSON writer whose text leaves in pieces. A
// counting pass keeps the text while it fits in one piece; beyond that it
// only counts, and the elements of arrays (outages, sessions) are sized
// rather than written. A writing pass stops at each full piece.
class Pieces {
 public:
  enum Mode { kCount, kWrite };
  explicit Pieces(Mode mode) : mode_(mode) {
    if (mode_ == kWrite) w_.Reserve(kPieceBytes + kPieceBytes / 4);
  }

  utils::json::Writer& w() { return w_; }
  // An element of the array being written, after `index` others: `write`
  // writes it with w(), `size` tells its length.
  template <class Write, class Size>
  void Element(std::size_t index, Write&& write, Size&& size) {
    if (sizing_) {
      passed_ += size() + (index > 0 ? 1 : 0);
    } else {
      write();
    }
  }
  // Called between elements of the list: whether to go on.
  bool Next() {
    if (w_.str().size() < kPieceBytes) return true;
    if (mode_ == kWrite) return false;
    Drop();
    return true;
  }
  // The text of the current piece.
  std::string_view Text() const { return w_.str(); }
  // Starts the next piece in the same buffer.
  void Drop() {
    passed_ += w_.str().size();
    w_.Clear();
    sizing_ = mode_ == kCount;
  }
  // Bytes of the list so far.
  std::uint64_t Size() const { return passed_ + w_.str().size(); }
  // Whether the text holds the whole list so far.
  bool Whole() const { return passed_ == 0; }
  std::string Take() { return w_.Take(); }

 private:
  Mode mode_;
  utils::json::Writer w_;
  std::uint64_t passed_ = 0;
  bool sizing_ = false;
};

std::size_t Digits(std::int64_t v) {
  std::size_t n = v < 0 ? 2 : 1;
  for (std::uint64_t m = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v); m >= 10; m /= 10) {
    ++n;
  }
  return n;
}

// The length of an outage's JSON, as WriteJSON writes it with the given
// start, end and duration. Writing it costs more than the rest of a
// counting pass together, yet outages mostly differ in those three numbers
// and their diagnosis alone (same network, same reason): then the length
// follows from the last one written with that diagnosis, for the numbers
// are written as decimal integers. The writing pass checks the sum against
// what it writes.
class OutageSizes {
 public:
  explicit OutageSizes(std::string_view lang) : lang_(lang) {}

  std::size_t Of(const types::Outage& o, Time started, Time ended, std::int64_t duration) {
    const std::size_t numbers =
        Digits(utils::UnixSeconds(started)) + Digits(utils::UnixSeconds(ended)) + Digits(duration);
    Known* known = nullptr;
    for (auto& k : known_) {
      if (k.o.Diagnostics == o.Diagnostics) known = &k;
    }
    if (known == nullptr || known->o.EndReason != o.EndReason || known->o.NetworkState != o.NetworkState) {
      if (known == nullptr) {
        // A handful of diagnoses exist; beyond them the oldest entry goes.
        if (known_.size() == kKept) known_.erase(known_.begin());
        known = &known_.emplace_back();
      }
      scratch_.Clear();
      types::WriteJSON(scratch_, o, started, ended, duration, lang_);
      known->o = o;
      known->rest = scratch_.str().size() - numbers;
    }
    return known->rest + numbers;
  }

 private:
  static constexpr std::size_t kKept = 16;
  struct Known {
    types::Outage o;
    std::size_t rest = 0;
  };
  const std::string lang_;
  utils::json::Writer scratch_;
  std::vector<Known> known_;
};

// A place in a list of runs. Rows come in the runs' order; after each the
// place moves past its id, so that a read that stops after any row goes on
// later with the next one. Ids the read passed over are passed here too.
class RunCursor {
 public:
  RunCursor() = default;
  explicit RunCursor(std::vector<IdRun> runs) : runs_(std::move(runs)) {}
  bool Done() const { return next_ >= runs_.size(); }
  std::span<const IdRun> Rest() const { return std::span<const IdRun>(runs_).subspan(next_); }
  void Passed(std::int64_t id) {
    for (; next_ < runs_.size(); ++next_) {
      IdRun& run = runs_[next_];
      const bool up = run.first <= run.last;
      if (id < std::min(run.first, run.last) || id > std::max(run.first, run.last)) continue;
      if (id == run.last) {
        ++next_;
      } else {
        run.first = up ? id + 1 : id - 1;
      }
      return;
    }
  }
  void Finish() { next_ = runs_.size(); }

 private:
  std::vector<IdRun> runs_;
  std::size_t next_ = 0;
};

Status Visit(db::Query& q, const comm::Context& ctx, const std::optional<db::Period>& period, db::RowOrder order,
             const db::OutageVisitor& f) {
  return q.VisitOutages(ctx, period, order, f);
}
Status Visit(db::Query& q, const comm::Context& ctx, const std::optional<db::Period>& period, db::RowOrder order,
             const db::SessionVisitor& f) {
  return q.VisitMonitorSessions(ctx, period, order, f);
}
Status VisitByID(db::Query& q, const comm::Context& ctx, std::span<const IdRun> runs, const db::OutageVisitor& f) {
  return q.VisitOutagesByID(ctx, runs, f);
}
Status VisitByID(db::Query& q, const comm::Context& ctx, std::span<const IdRun> runs, const db::SessionVisitor& f) {
  return q.VisitMonitorSessionsByID(ctx, runs, f);
}

// The rows of a list, for both passes. The first pass reads them in one
// ordered statement and notes their ids; the second reads them again by
// those ids, as far as each piece needs. A row that was still open in the
// first pass (an outage going on, the running session) may have ended
// since: the second pass gets it as the first pass saw it.
template <class Row>
class RowSource {
 public:
  using Visitor = std::function<bool(std::int64_t, const Row&)>;

  RowSource(std::optional<db::Period> period, db::RowOrder order) : period_(period), order_(order) {}

  // Hands the rows on to `visit`, from where the last call stopped: true
  // when `visit` stopped the read, false once every row has come. In the
  // first pass the rows come in one call, and a stop ends that pass.
  utils::Result<bool> Read(db::Query& q, const comm::Context& ctx, const Visitor& visit) {
    bool stopped = false;
    Status read;
    if (!replaying_) {
      const Visitor note = [&](std::int64_t id, const Row& row) {
        db::AddToRuns(runs_, id);
        if (types::IsZero(row.EndedAt)) open_.emplace_back(id, row);
        stopped = !visit(id, row);
        return !stopped;
      };
      read = Visit(q, ctx, period_, order_, note);
    } else if (!cursor_.Done()) {
      const Visitor replay = [&](std::int64_t id, const Row& row) {
        cursor_.Passed(id);
        stopped = !visit(id, AsFirstSeen(id, row));
        return !stopped;
      };
      read = VisitByID(q, ctx, cursor_.Rest(), replay);
      if (read && !stopped) cursor_.Finish();
    }
    if (!read) return std::unexpected(read.error());
    return stopped;
  }

  // From now on the rows of the first pass, again from the first.
  void Replay() {
    replaying_ = true;
    cursor_ = RunCursor(std::move(runs_));
  }
  // The same for rows a first pass noted elsewhere.
  void Replay(std::vector<IdRun> runs, std::vector<std::pair<std::int64_t, Row>> open) {
    runs_ = std::move(runs);
    open_ = std::move(open);
    Replay();
  }

 private:
  const Row& AsFirstSeen(std::int64_t id, const Row& row) const {
    for (const auto& [open_id, open] : open_) {
      if (open_id == id) return open;
    }
    return row;
  }

  const std::optional<db::Period> period_;
  const db::RowOrder order_;
  bool replaying_ = false;
  std::vector<IdRun> runs_;  // of the first pass
  RunCursor cursor_;         // of the second
  std::vector<std::pair<std::int64_t, Row>> open_;
};

// A JSON array of outages (clipped to `clip` when there is one, as
// GetOutages clips them) or of sessions, newest first.
template <class Row>
class ListAnswer {
 public:
  ListAnswer(std::optional<db::Period> period, Time now, std::string lang)
      : rows_(period, db::RowOrder::kNewestFirst), clip_(period), now_(now), lang_(std::move(lang)), sizes_(lang_) {}

  // Writes the list, or its next part, until `out` wants a piece written.
  Status Fill(db::Query& q, const comm::Context& ctx, Pieces& out) {
    auto& w = out.w();
    if (!begun_) {
      w.BeginArray();
      begun_ = true;
    }
    auto stopped = rows_.Read(q, ctx, [&](std::int64_t, const Row& row) {
      Write(out, row);
      return out.Next();
    });
    if (!stopped) return std::unexpected(stopped.error());
    if (*stopped) return {};
    w.EndArray();
    done_ = true;
    return {};
  }
  bool Done() const { return done_; }
  // Whether the first pass must be made again (never for a list).
  bool Redo() const { return false; }

  // The same list again, from its start.
  void Restart() {
    rows_.Replay();
    elements_ = 0;
    begun_ = done_ = false;
  }

 private:
  void Write(Pieces& out, const Row& row) {
    if constexpr (std::is_same_v<Row, types::Outage>) {
      db::Clip c{row.StartedAt, row.EndedAt, row.DurationSec};
      if (clip_) {
        const auto clipped = db::clipOutage(row, clip_->start, clip_->end, now_);
        if (!clipped) return;
        c = *clipped;
      }
      out.Element(
          elements_++, [&] { types::WriteJSON(out.w(), row, c.started, c.ended, c.duration_sec, lang_); },
          [&] { return sizes_.Of(row, c.started, c.ended, c.duration_sec); });
    } else {
      out.Element(
          elements_++, [&] { types::WriteJSON(out.w(), row); },
          [&] {
            scratch_.Clear();
            types::WriteJSON(scratch_, row);
            return scratch_.str().size();
          });
    }
  }

  RowSource<Row> rows_;
  const std::optional<db::Period> clip_;
  const Time now_;
  const std::string lang_;
  OutageSizes sizes_;
  utils::json::Writer scratch_;
  std::size_t elements_ = 0;
  bool begun_ = false;
  bool done_ = false;
};

struct SessionSpan {
  Time start;
  Time end;  // zero while open
};

// One report per local calendar day, oldest first: the day's outages,
// clipped to it and newest first (equal starts by id), and whether a session
// overlapped it. The outages come oldest first; a day is written once an
// outage that begins after it has come (or all have), and `active_` holds
// those that may still reach into the days to come. A first pass made by
// the walk reads them in the order they are stored, which is the order of
// their starts as long as the clock has never gone back; when it has, that
// pass is made again with the outages sorted.
class DailyAnswer {
 public:
  // `bounds`: the days' starts and, last, the end of the last day.
  DailyAnswer(std::vector<Time> bounds, std::vector<SessionSpan> sessions, Time now, std::string lang)
      : bounds_(std::move(bounds)),
        sessions_(std::move(sessions)),
        rows_(std::in_place, db::Period{bounds_.front(), bounds_.back()}, db::RowOrder::kStored),
        now_(now),
        lang_(std::move(lang)),
        sizes_(lang_) {}

  Status Fill(db::Query& q, const comm::Context& ctx, Pieces& out) {
    auto& w = out.w();
    if (!begun_) {
      w.BeginArray();
      begun_ = true;
    }
    if (!rows_done_) {
      auto stopped = rows_->Read(q, ctx, [&](std::int64_t id, const types::Outage& o) {
        const std::int64_t start = utils::UnixSeconds(o.StartedAt);
        if (start < last_start_) {
          redo_ = true;
          return false;
        }
        last_start_ = start;
        while (day_ + 1 < bounds_.size() && start >= utils::UnixSeconds(bounds_[day_ + 1])) WriteDay(out);
        Add(id, o);
        return out.Next();
      });
      if (!stopped) return std::unexpected(stopped.error());
      if (redo_) {
        rows_.emplace(db::Period{bounds_.front(), bounds_.back()}, db::RowOrder::kOldestFirst);
        return {};
      }
      if (*stopped) return {};
      rows_done_ = true;
    }
    while (day_ + 1 < bounds_.size()) {
      WriteDay(out);
      if (!out.Next()) return {};
    }
    w.EndArray();
    done_ = true;
    return {};
  }
  bool Done() const { return done_; }
  // Whether the first pass met the outages out of order, and must be made
  // again (Restart, then Fill) with them sorted.
  bool Redo() const { return redo_ && !done_; }

  // The second pass, for a first pass made elsewhere (DailyTally).
  void Restart(std::vector<IdRun> runs, std::vector<std::pair<std::int64_t, types::Outage>> open) {
    rows_->Replay(std::move(runs), std::move(open));
    redo_ = false;
    begun_ = done_ = rows_done_ = false;
  }

  // The first pass again after Redo, otherwise the second pass.
  void Restart() {
    if (redo_ && !done_) {
      redo_ = false;
    } else {
      rows_->Replay();
    }
    day_ = next_session_ = 0;
    last_start_ = std::numeric_limits<std::int64_t>::min();
    for (auto& a : active_) spare_.push_back(std::move(a));
    active_.clear();
    open_sessions_.clear();
    begun_ = done_ = rows_done_ = false;
  }

 private:
  struct Active {
    std::int64_t id = 0;
    types::Outage o;
  };

  // Newest first; equal starts by id.
  void Add(std::int64_t id, const types::Outage& o) {
    Active a;
    if (!spare_.empty()) {
      a = std::move(spare_.back());
      spare_.pop_back();
    }
    a.id = id;
    a.o = o;  // into the spare's buffers
    auto at = active_.begin();
    while (at != active_.end() && at->o.StartedAt == o.StartedAt && at->id < id) ++at;
    active_.insert(at, std::move(a));
  }

  void WriteDay(Pieces& out) {
    auto& w = out.w();
    const Time day = bounds_[day_], day_end = bounds_[day_ + 1];
    ++day_;
    const std::int64_t from = utils::UnixSeconds(day), to = utils::UnixSeconds(day_end);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < active_.size(); ++i) {
      if (!Overlaps(active_[i].o.StartedAt, active_[i].o.EndedAt, from, to)) continue;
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
    std::size_t n = 0;
    for (const auto& a : active_) {
      const auto c = db::clipOutage(a.o, day, day_end, now_);
      if (!c) continue;
      out.Element(
          n++, [&] { types::WriteJSON(w, a.o, c->started, c->ended, c->duration_sec, lang_); },
          [&] { return sizes_.Of(a.o, c->started, c->ended, c->duration_sec); });
    }
    w.EndArray();
    w.Key("MonitoringActive").Bool(!open_sessions_.empty());
    w.EndObject();
  }

  const std::vector<Time> bounds_;
  const std::vector<SessionSpan> sessions_;  // oldest first
  std::optional<RowSource<types::Outage>> rows_;
  const Time now_;
  const std::string lang_;
  OutageSizes sizes_;
  std::size_t day_ = 0;
  std::int64_t last_start_ = std::numeric_limits<std::int64_t>::min();
  std::vector<Active> active_;  // newest first
  std::vector<Active> spare_;   // retired, their buffers kept
  std::size_t next_session_ = 0;
  std::vector<std::size_t> open_sessions_;
  bool begun_ = false;
  bool done_ = false;
  bool rows_done_ = false;
  bool redo_ = false;
};

// The daily list's length without writing it, shared out over pool threads.
// Its size does not depend on the order of the outages: each adds a clipped
// copy to every day it reaches into (as the walk keeps it while it overlaps
// the day, see DailyAnswer), and each day adds its own fields and the commas
// between its outages. So parts of the table, by id, are counted at once.
// They also note what the writing pass needs: the ids in stored order and
// the outages still open. Stored order must be the order of the starts for
// that pass; where it is not (the clock went back), the list is counted by
// walking it instead.
class DailyTally {
 public:
  static constexpr std::size_t kParts = 4;

  DailyTally(const std::vector<Time>& bounds, const std::vector<SessionSpan>& sessions, Time now, std::string lang)
      : bounds_(bounds), sessions_(sessions), now_(now), lang_(std::move(lang)) {
    for (const Time t : bounds_) seconds_.push_back(utils::UnixSeconds(t));
    for (Part& p : parts_) p.per_day.assign(bounds_.size() - 1, 0);
  }

  // Counts the outages whose ids lie in `ids` (part `k`), on a pool thread.
  Status CountPart(db::Query& q, const comm::Context& ctx, std::size_t k, IdRun ids) {
    Part& part = parts_[k];
    OutageSizes sizes(lang_);
    const db::OutageVisitor visit = [&](std::int64_t id, const types::Outage& o) {
      const std::int64_t start = utils::UnixSeconds(o.StartedAt);
      if (part.any && start < part.last_start) {
        part.ordered = false;
        return false;
      }
      if (!part.any) part.first_start = start;
      part.any = true;
      part.last_start = start;
      db::AddToRuns(part.runs, id);
      if (types::IsZero(o.EndedAt)) part.open.emplace_back(id, o);
      // The first day the walk holds it: the first that ends after its start.
      std::size_t d = std::upper_bound(seconds_.begin() + 1, seconds_.end(), start) - seconds_.begin() - 1;
      for (; d + 1 < seconds_.size(); ++d) {
        if (!Overlaps(o.StartedAt, o.EndedAt, seconds_[d], seconds_[d + 1])) break;
        if (const auto c = db::clipOutage(o, bounds_[d], bounds_[d + 1], now_)) {
          part.bytes += sizes.Of(o, c->started, c->ended, c->duration_sec);
          ++part.per_day[d];
        }
      }
      return true;
    };
    return q.VisitOutages(ctx, db::Period{bounds_.front(), bounds_.back()}, db::RowOrder::kStored, visit, ids);
  }

  // The days' own fields, on a pool thread.
  void CountDays() {
    utils::json::Writer w;
    std::size_t next_session = 0;
    std::vector<std::size_t> open_sessions;
    for (std::size_t d = 0; d + 1 < bounds_.size(); ++d) {
      const std::int64_t from = seconds_[d], to = seconds_[d + 1];
      while (next_session < sessions_.size() && utils::UnixSeconds(sessions_[next_session].start) < to) {
        open_sessions.push_back(next_session++);
      }
      std::erase_if(open_sessions,
                    [&](std::size_t i) { return !Overlaps(sessions_[i].start, sessions_[i].end, from, to); });
      w.Clear();
      w.BeginObject();
      w.Key("Date").String(utils::FormatDate(bounds_[d]));
      w.Key("Outages").BeginArray().EndArray();
      w.Key("MonitoringActive").Bool(!open_sessions.empty());
      w.EndObject();
      days_bytes_ += w.str().size();
    }
  }

  // Whether the parts met the outages in the order of their starts.
  bool Ordered() const {
    std::optional<std::int64_t> last;
    for (const Part& p : parts_) {
      if (!p.ordered) return false;
      if (!p.any) continue;
      if (last && p.first_start < *last) return false;
      last = p.last_start;
    }
    return true;
  }
  // The list's length in bytes, its line feed included.
  std::uint64_t Length() const {
    const std::size_t days = bounds_.size() - 1;
    std::uint64_t n = 2 + (days > 0 ? days - 1 : 0) + days_bytes_ + 1;
    for (std::size_t d = 0; d < days; ++d) {
      std::uint64_t outages = 0;
      for (const Part& p : parts_) outages += p.per_day[d];
      if (outages > 1) n += outages - 1;
    }
    for (const Part& p : parts_) n += p.bytes;
    return n;
  }
  std::vector<IdRun> TakeRuns() {
    std::vector<IdRun> runs;
    for (Part& p : parts_) runs.insert(runs.end(), p.runs.begin(), p.runs.end());
    return runs;
  }
  std::vector<std::pair<std::int64_t, types::Outage>> TakeOpen() {
    std::vector<std::pair<std::int64_t, types::Outage>> open;
    for (Part& p : parts_) std::move(p.open.begin(), p.open.end(), std::back_inserter(open));
    return open;
  }

 private:
  struct Part {
    bool any = false;
    bool ordered = true;
    std::int64_t first_start = 0;
    std::int64_t last_start = 0;
    std::uint64_t bytes = 0;
    std::vector<std::uint32_t> per_day;  // outages written in each day
    std::vector<IdRun> runs;
    std::vector<std::pair<std::int64_t, types::Outage>> open;
  };

  const std::vector<Time>& bounds_;
  const std::vector<SessionSpan>& sessions_;
  std::vector<std::int64_t> seconds_;
  const Time now_;
  const std::string lang_;
  std::array<Part, kParts> parts_;
  std::uint64_t days_bytes_ = 0;
};

// The second pass: writes the list of `answer`, restarted, in pieces of an
// answer `length` bytes long.
template <class Answer>
asio::awaitable<void> SendPieces(db::Query& q, const asio::any_io_executor& blocking, Request& req,
                                 ResponseWriter& w, Answer& answer, std::uint64_t length, std::string_view failed) {
  Pieces out(Pieces::kWrite);
  std::uint64_t made = 0;
  for (;;) {
    if (req.ctx.Done()) co_return;  // the client has gone
    auto filled = co_await Blocking(blocking, [&] { return answer.Fill(q, req.ctx, out); });
    if (!filled) {
      if (req.ctx.Done()) co_return;  // the client has gone
      RoutesLog().Error(failed, {{"error", filled.error()}});
      // Once pieces have gone out, only the connection's end can tell.
      if (!w.Sent()) co_await SendError(w, StatusCode::kInternalServerError, kInternalError);
      co_return;
    }
    if (!w.Sent()) {
      Headers headers;
      headers.Set("Content-Type", "application/json");
      co_await w.StartBody(StatusCode::kOk, std::move(headers), length);
    }
    const bool last = answer.Done();
    std::string with_line_feed;
    std::string_view piece = out.Text();
    if (last) {
      with_line_feed.reserve(piece.size() + 1);
      with_line_feed.append(piece).push_back('\n');
      piece = with_line_feed;
    }
    const bool went = co_await w.WriteBody(piece);
    made += piece.size();
    out.Drop();
    if (made > length || (last && made != length)) {
      // The writer has cut the answer at its length, or will close the
      // connection short of it.
      RoutesLog().Warn("Records changed while they were sent; the answer is cut short.",
                       {{"URI", req.target}, {"length", length}, {"made", made}});
      break;
    }
    if (!went || last) break;
  }
}

// Answers 200 with the list `answer` writes and a line feed, as SendJSON
// does: whole when it fits in one piece, otherwise in pieces (see the top of
// this file). `failed` is logged when reading the rows fails.
template <class Answer>
asio::awaitable<void> SendList(db::Query& q, const asio::any_io_executor& blocking, Request& req,
                               ResponseWriter& w, Answer& answer, MemoryRelease& release, std::string_view failed) {
  std::uint64_t length = 0;
  {
    Pieces count(Pieces::kCount);
    auto counted = co_await Blocking(blocking, [&] {
      auto filled = answer.Fill(q, req.ctx, count);
      while (filled && answer.Redo()) {
        count = Pieces(Pieces::kCount);
        answer.Restart();
        filled = answer.Fill(q, req.ctx, count);
      }
      return filled;
    });
    if (!counted) {
      RoutesLog().Error(failed, {{"error", counted.error()}});
      co_await SendError(w, StatusCode::kInternalServerError, kInternalError);
      co_return;
    }
    if (count.Whole()) {
      std::string json = count.Take();
      co_await SendJSON(w, std::move(json));
      co_return;
    }
    length = count.Size() + 1;
  }

  release.Large();
  answer.Restart();
  co_await SendPieces(q, blocking, req, w, answer, length, failed);
}

// Counts the daily list on the pool with `tally`: its parts and the days at
// once. Outages ids run from ids.first to ids.last.
asio::awaitable<Status> CountDaily(db::Query& q, asio::any_io_executor blocking, const comm::Context& ctx,
                                   DailyTally& tally, IdRun ids) {
  namespace exp = asio::experimental;
  auto ex = co_await asio::this_coro::executor;
  std::array<Status, DailyTally::kParts> counted;
  // Equal shares of the id range, in order (unsigned: the range may be as
  // wide as the ids themselves).
  const auto lo = static_cast<std::uint64_t>(ids.first), hi = static_cast<std::uint64_t>(ids.last);
  const std::uint64_t share = (hi - lo) / DailyTally::kParts + 1;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  for (std::size_t k = 0; k < DailyTally::kParts; ++k) {
    if (k * share > hi - lo) break;
    const std::uint64_t last = k + 1 == DailyTally::kParts ? hi - lo : std::min(hi - lo, (k + 1) * share - 1);
    const IdRun part{static_cast<std::int64_t>(lo + k * share), static_cast<std::int64_t>(lo + last)};
    auto count = [](db::Query& db, asio::any_io_executor pool, const comm::Context& c, DailyTally& t, std::size_t n,
                    IdRun range, Status& result) -> asio::awaitable<void> {
      result = co_await Blocking(pool, [&] { return t.CountPart(db, c, n, range); });
    };
    ops.push_back(asio::co_spawn(ex, count(q, blocking, ctx, tally, k, part, counted[k]), asio::deferred));
  }
  auto days = [](asio::any_io_executor pool, DailyTally& t) -> asio::awaitable<void> {
    co_await Blocking(pool, [&] { t.CountDays(); });
  };
  ops.push_back(asio::co_spawn(ex, days(blocking, tally), asio::deferred));
  auto group = exp::make_parallel_group(std::move(ops));
  auto [order, exceptions] = co_await group.async_wait(exp::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (const auto& e : exceptions) {
    if (e) std::rethrow_exception(e);
  }
  for (const auto& c : counted) {
    if (!c) co_return c;
  }
  co_return Status{};
}

}  // namespace

asio::awaitable<void> Router::Outages(Request& req, ResponseWriter& w) {
  LogRequest(req);
  const auto range =
      co_await RangeOrReject(req, w, req.method == Method::kGet ? RangeBounds::kWithinRecord : RangeBounds::kAny);
  if (!range) co_return;
  if (req.method == Method::kGet) {
    co_await getOutages(req, w, *range);
  } else {
    co_await deleteOutages(req, w, *range);
  }
}

asio::awaitable<void> Router::getOutages(Request& req, ResponseWriter& w, const dateRange& r) {
  MemoryRelease release(blocking_);
  const auto period = PeriodOf(r);
  ListAnswer<types::Outage> answer(period, utils::Clock::now(), config::CfgStore.GetLanguage());
  co_await SendList(*query_, blocking_, req, w, answer, release, "Failed to retrieve outages records.");
}

asio::awaitable<void> Router::deleteOutages(Request& req, ResponseWriter& w, const dateRange& r) {
  if (!r.isEmpty()) {
    const auto [start, end] = r.times();
    auto done = co_await Blocking(blocking_, [&] { return query_->DeleteOutages(req.ctx, start, end); });
    if (!done) {
      RoutesLog().Error("Can't delete outages for specified period of time.",
                        {{"start", utils::FormatRFC3339(start)}, {"end", utils::FormatRFC3339(end)},
                         {"error", done.error()}});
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
  co_await getSessions(req, w, *range);
}

asio::awaitable<void> Router::getSessions(Request& req, ResponseWriter& w, const dateRange& r) {
  MemoryRelease release(blocking_);
  const auto period = PeriodOf(r);
  // Sessions come whole: nothing is clipped.
  ListAnswer<types::MonitorSession> answer(period, utils::Clock::now(), "");
  co_await SendList(*query_, blocking_, req, w, answer, release, "Failed to retrieve sessions records.");
}

// One report per local calendar day from the day the first session began up
// to today, from one pass over the outages of the whole span: the same answer
// as a pair of period queries per day.
asio::awaitable<void> Router::DailyOutages(Request& req, ResponseWriter& w) {
  LogRequest(req);
  MemoryRelease release(blocking_);
  auto first = co_await Blocking(blocking_, [&] { return query_->GetFirstMonitorSession(req.ctx); });
  if (!first) {
    if (first.error().Is(db::ErrNoSessions)) {
      co_await SendJSON(w, "[]");
    } else {
      RoutesLog().Error("Failed to retrieve monitor session.", {{"error", first.error()}});
      co_await SendError(w, StatusCode::kInternalServerError, kInternalError);
    }
    co_return;
  }

  const Time now = utils::Clock::now();
  std::vector<Time> bounds;
  utils::DayRangeIter(utils::DayStart(first->StartedAt), now, [&](Time day, utils::Duration) {
    bounds.push_back(day);
    return true;
  });
  if (bounds.empty()) {
    co_await SendJSON(w, "[]");
    co_return;
  }
  bounds.push_back(utils::NextDayStart(bounds.back()));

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
    for (const auto& s : *sessions) spans.push_back({s.StartedAt, s.EndedAt});
    std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  }

  // Counted on several threads at once where the outages are stored in the
  // order of their starts (DailyTally); otherwise, and without outages, by
  // the walk itself.
  const std::string lang = config::CfgStore.GetLanguage();
  std::optional<IdRun> ids;
  auto ranged = co_await Blocking(blocking_, [&]() -> Status {
    auto range = query_->GetOutageIDRange(req.ctx);
    if (!range) return std::unexpected(range.error());
    ids = *range;
    return {};
  });
  if (!ranged) {
    RoutesLog().Error("Failed to retrieve outages records.", {{"error", ranged.error()}});
    co_await SendError(w, StatusCode::kInternalServerError, kInternalError);
    co_return;
  }
  if (ids) {
    DailyTally tally(bounds, spans, now, lang);
    auto counted = co_await CountDaily(*query_, blocking_, req.ctx, tally, *ids);
    if (!counted) {
      RoutesLog().Error("Failed to retrieve outages records.", {{"error", counted.error()}});
      co_await SendError(w, StatusCode::kInternalServerError, kInternalError);
      co_return;
    }
    if (tally.Ordered()) {
      const std::uint64_t length = tally.Length();
      if (length > kPieceBytes) release.Large();
      auto runs = tally.TakeRuns();
      auto open = tally.TakeOpen();
      DailyAnswer answer(std::move(bounds), std::move(spans), now, lang);
      answer.Restart(std::move(runs), std::move(open));
      co_await SendPieces(*query_, blocking_, req, w, answer, length, "Failed to retrieve outages records.");
      co_return;
    }
  }
  DailyAnswer answer(std::move(bounds), std::move(spans), now, lang);
  co_await SendList(*query_, blocking_, req, w, answer, release, "Failed to retrieve outages records.");
}

}  // namespace pulsevane::api::routes
