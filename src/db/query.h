#pragma once
// The database access object: one per process, shared by the connection
// monitor and every HTTP request. Each operation borrows a connection from
// the pool, so any number may run at once; SQLite's locking with a 5 s busy
// timeout serialises writers. Every operation takes a context; when it ends
// the running statement is interrupted and the context's error returned.
//
// Writes return their errors unlogged; reads log them ("Failed to query
// outages." and the like) and return the error.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/records.h"
#include "comm/context.h"
#include "config/config.h"
#include "db/sqlite_types.h"
#include "utils/error.h"

namespace pulsevane::db {

namespace sqlite {
class Connection;
struct FileId;
}  // namespace sqlite

using records::MonitorSession;
using records::Outage;
using comm::Context;
using utils::Result;
using utils::Status;
using utils::Time;

inline constexpr utils::ErrorId kErrNoSessions{"no monitor session is found"};
inline constexpr int kSchemaVersion = 2;

inline constexpr std::string_view kCreateOutages =
    "CREATE TABLE outages( id INTEGER PRIMARY KEY, started_at INTEGER NOT NULL, ended_at INTEGER, duration_seconds "
    "INTEGER, end_reason TEXT, network_state TEXT, diagnostics INTEGER NOT NULL DEFAULT 0 )";
inline constexpr std::string_view kCreateAppMetadata =
    "CREATE TABLE IF NOT EXISTS app_metadata ( key TEXT PRIMARY KEY, value TEXT NOT NULL );";
inline constexpr std::string_view kCreateMonitorSessions =
    "CREATE TABLE IF NOT EXISTS monitor_sessions ( id INTEGER PRIMARY KEY, started_at INTEGER NOT NULL, ended_at "
    "INTEGER, end_reason TEXT );";
inline constexpr std::string_view kCreateConfig = "CREATE TABLE config( json TEXT )";
// Lets the period reads ("ended_at IS NULL OR ended_at > start") find the
// few outages of a recent day without scanning years of rows. Purely
// additive: files without it still work, and it is added when missing.
inline constexpr std::string_view kCreateOutageIndex =
    "CREATE INDEX IF NOT EXISTS outages_ended_at ON outages(ended_at)";
// Lets the lists that come in the order of the starts (the daily list, the
// outages newest first) walk the rows in that order without sorting them
// first; with the end beside the start, a period's rows are told from the
// others in the index alone. Additive as the one above.
inline constexpr std::string_view kCreateOutageStartIndex =
    "CREATE INDEX IF NOT EXISTS outages_started_at ON outages(started_at, ended_at)";

// Row-at-a-time reads, for lists written while their client reads them
// (api/routes/records.cpp). See RowReader.

enum class RowOrder {
  kNewestFirst,  // by start, newest first, equal starts by id (the period reads' order)
  kOldestFirst,  // by start, oldest first, equal starts by id
};
// A half-open period [start, end), bounded as the period reads bound it.
struct Period {
  Time start;
  Time end;
};
// Called with each row and its id; returns false to stop the read. The row
// object is reused for the next row.
using OutageVisitor = std::function<bool(std::int64_t id, const Outage& row)>;
using SessionVisitor = std::function<bool(std::int64_t id, const MonitorSession& row)>;

// What the stored records are at one moment, so that an answer made from
// them can be told from one made from other records (an HTTP validator):
// the file in use (its adoption count, see sqlite::Pool::FollowFile) and
// the count of changes its header keeps, which every committed write
// moves on; and whether an outage is open (its length grows while it
// lasts).
struct DataVersion {
  std::uint64_t file = 0;
  std::uint32_t changes = 0;
  bool open_outage = false;
};

class Query {
 public:
  // Opens the database at `dsn` (the "file:" URI form) and verifies it by
  // opening a first connection.
  static Result<std::shared_ptr<Query>> New(const Context& ctx, const std::string& dsn,
                                            sqlite::Options options = {});

  // Closes the pool. Operations after Close fail.
  Status Close();

  // Schema and configuration.
  Status CreateTable(const Context& ctx, std::string_view statement);
  Status CreateOutageTable(const Context& ctx) { return CreateTable(ctx, kCreateOutages); }
  Status CreateAppMetadataTable(const Context& ctx) { return CreateTable(ctx, kCreateAppMetadata); }
  Status CreateMonitorSessionTable(const Context& ctx) { return CreateTable(ctx, kCreateMonitorSessions); }
  // Both outage indexes.
  Status CreateOutageIndex(const Context& ctx);
  Status InsertMetadata(const Context& ctx, std::string_view key, std::string_view value);
  Status CreateConfigTable(const Context& ctx, const config::Config& c);
  // In one transaction, adds what the schema lacks: each missing table, the
  // schema_version row and the configuration row (`c`). What exists is left
  // as it is; with nothing missing nothing is written. Returns the names of
  // what it added ("outages", …, "schema_version", "config row"). The outage
  // index is not part of it (CreateOutageIndex).
  // A file that holds anything else (a table or view of another name, or
  // one of these tables in another shape) is another program's: it fails
  // with kErrForeignDatabase and is not written.
  Result<std::vector<std::string>> CompleteSchema(const Context& ctx, const config::Config& c);
  Status UpdateConfigTable(const Context& ctx, const config::Config& c);
  Status ReadConfigTable(const Context& ctx, config::Config& c);

  // Outages and sessions. A handle is the row identity of the new row. No
  // record is ever stored as ending before it began: an end before the
  // stored start (a wall clock set back meanwhile) is stored as the start.
  Result<std::int64_t> StartOutage(const Context& ctx, const Outage& o);
  Status EndOutage(const Context& ctx, std::int64_t handle, Time end, std::string_view reason);
  // The same, and the outage's network snapshot replaced by `network_state`
  // (the snapshot with what its end adds).
  Status EndOutage(const Context& ctx, std::int64_t handle, Time end, std::string_view reason,
                   std::string_view network_state);
  // A session that starts now, or at `at` (a start written late keeps its
  // own time).
  Result<std::int64_t> StartMonitorSession(const Context& ctx);
  Result<std::int64_t> StartMonitorSession(const Context& ctx, Time at);
  Status EndMonitorSession(const Context& ctx, Time end, std::string_view reason, std::int64_t handle);
  // Network periods. They are rows of app_metadata (key "network_period:N",
  // value {"StartedAt":…,"EndedAt":…|null,"NetworkState":"…"}), not a
  // table of their own: a file with a table an older version does not know
  // is one that version refuses as another program's. A handle is the row.
  Result<std::int64_t> StartNetworkPeriod(const Context& ctx, Time at, std::string_view network_state);
  Status EndNetworkPeriod(const Context& ctx, std::int64_t handle, Time end);
  // The periods that overlap [start, end) (open ones reach to now), oldest
  // first; rows that cannot be read as periods are skipped.
  Result<std::vector<records::NetworkPeriod>> GetNetworkPeriods(const Context& ctx, Time start, Time end);
  Status DeleteOutages(const Context& ctx, Time start, Time end);
  Status DeleteAllOutages(const Context& ctx);
  // Closes every record an earlier run left open: (outages, sessions) closed.
  // Network periods are closed as sessions are (not counted).
  Result<std::pair<std::int64_t, std::int64_t>> ResolveUnknownEndTimes(const Context& ctx);

  // Newest first. GetOutages clips to [start, end); sessions come whole.
  // The period reads and DeleteOutages take a bound at Time's limits (a
  // saturated far second, see utils::FromUnix) as lying beyond every stored
  // time on its side.
  Result<std::vector<Outage>> GetAllOutages(const Context& ctx);
  Result<std::vector<Outage>> GetOutages(const Context& ctx, Time start, Time end);
  // The rows GetOutages selects, as stored (not clipped), newest first.
  Result<std::vector<Outage>> GetOutagesUnclipped(const Context& ctx, Time start, Time end);
  // The same rows in no particular order: for callers that order them
  // themselves, sparing the database a sort of whole rows.
  Result<std::vector<Outage>> GetOutageRows(const Context& ctx, Time start, Time end);
  Result<std::vector<MonitorSession>> GetMonitorSessions(const Context& ctx, Time start, Time end);
  Result<std::vector<MonitorSession>> GetAllMonitorSessions(const Context& ctx);
  // The oldest session; kErrNoSessions when there is none.
  Result<MonitorSession> GetFirstMonitorSession(const Context& ctx);

  // The records' version now; none when the file does not keep the count
  // of its changes in its header (a file in write-ahead-log mode).
  Result<std::optional<DataVersion>> GetDataVersion(const Context& ctx);

  // Lets the pool follow the file at `path` when it is replaced or deleted
  // while the program runs (sqlite::Pool::FollowFile): `current` is the
  // file open now; another file there is completed (CompleteSchemaOf, with
  // the configuration store's settings, and the outage index), none is made
  // afresh with `create`, and a foreign one is left alone. Records an
  // earlier run left open in the new file are not repaired: that is the
  // next start's work, and the repair must not take this run's own records
  // for left-overs.
  void FollowFile(const std::string& path, const sqlite::FileId& current, std::function<Status()> create);

  explicit Query(std::unique_ptr<sqlite::Pool> pool);
  ~Query();

 private:
  template <class Row>
  friend class RowReader;

  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql, std::initializer_list<sqlite::Value> values);
  Result<std::vector<Outage>> ReadOutages(const Context& ctx, std::string_view sql,
                                          std::initializer_list<sqlite::Value> values);
  Result<std::vector<MonitorSession>> ReadSessions(const Context& ctx, std::string_view sql,
                                                   std::initializer_list<sqlite::Value> values,
                                                   std::string_view query_failed);

  std::mutex mu_;
  std::unique_ptr<sqlite::Pool> pool_;
};

// The rows of a list, read while the list is written: the outages that
// GetOutagesUnclipped selects over `period` (every outage without one), or
// the sessions of GetMonitorSessions, in `order`, as stored (outages not
// clipped). A read holds one statement, and with it one read transaction,
// for as long as its caller goes on reading; Pause ends both and gives the
// connection back while the caller waits (for a client that does not
// read), so that no connection and no lock on the file waits with it. The
// next Read goes on after the last row handed on, in the rows' order, in a
// new transaction: a row stored or deleted meanwhile behind that place is
// not seen. A read that leaves much in its connection's page cache empties
// it when it pauses or ends: these reads serve answers far larger than the
// cache.
template <class Row>
class RowReader {
 public:
  using Visitor = std::function<bool(std::int64_t id, const Row& row)>;

  RowReader(Query& q, std::optional<Period> period, RowOrder order);
  ~RowReader();
  RowReader(const RowReader&) = delete;
  RowReader& operator=(const RowReader&) = delete;

  // Hands the next rows on to `visit` until it returns false (true: more
  // may follow) or the rows end (false). The statement runs under `ctx`.
  Result<bool> Read(const Context& ctx, const Visitor& visit);
  // Ends the statement and its transaction, and gives the connection back.
  void Pause();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The database file holds tables that are not PulseVane's.
inline constexpr utils::ErrorId kErrForeignDatabase{"not a PulseVane database"};

// CompleteSchema on one connection (see there).
Result<std::vector<std::string>> CompleteSchemaOf(sqlite::Connection& conn, const config::Config& c);

// Cuts outages to [start, end) as of `now` (see Query::GetOutages).
std::vector<Outage> ClipOutages(const std::vector<Outage>& outages, Time start, Time end, Time now);

// The part of one outage inside [start, end) as of `now`: its start, its end
// (zero while the outage is open) and its whole seconds; none when empty.
struct Clip {
  Time started;
  Time ended;
  std::int64_t duration_sec;
};
std::optional<Clip> ClipOutage(const Outage& o, Time start, Time end, Time now);

}  // namespace pulsevane::db
