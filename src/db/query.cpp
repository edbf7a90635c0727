#include "db/query.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

#include "db/log.h"
#include "db/sqlite.h"

namespace pulsevane::db {

using utils::Fail;

namespace {

std::int64_t Unix(Time t) { return utils::UnixSeconds(t); }

// The reads and deletes of a period, and the whole list read at once,
// write "+started_at" so that SQLite keeps to the end index (a recent
// period holds few of the rows that end after its start) or to one scan
// and a sort, rather than walk the start index through most of the table.
// The start index serves the lists read in order while they are sent
// (RowReader), which must not sort all rows before the first.
//
// The bounds of a period [start, end) as bound to "ended_at > $1 AND
// started_at < $2". A bound that FromUnix saturated stands for a second
// beyond every one a Time holds; it is bound so that the period still
// selects exactly the stored rows it overlaps, and never one beyond it.
std::int64_t StartBound(Time start) {
  if (start == Time::max()) return std::numeric_limits<std::int64_t>::max();
  return Unix(start);  // Time::min(): one second before every second a Time holds
}
std::int64_t EndBound(Time end) {
  if (end == Time::min()) return std::numeric_limits<std::int64_t>::min();
  if (end == Time::max()) return utils::kMaxUnixSeconds + 1;
  return Unix(end);
}

constexpr std::string_view kOutageColumns =
    "SELECT started_at, ended_at, duration_seconds, end_reason, network_state, diagnostics FROM outages";

Status ExpectSingleRow(std::int64_t n) {
  if (n != 1) return Fail("expected single row affected, got " + std::to_string(n) + " rows affected");
  return {};
}

}  // namespace

Query::Query(std::unique_ptr<sqlite::Pool> pool) : pool_(std::move(pool)) {}
Query::~Query() = default;

Result<std::shared_ptr<Query>> Query::New(const Context& ctx, const std::string& dsn, sqlite::Options options) {
  auto pool = std::make_unique<sqlite::Pool>(dsn, options);
  // The ping: a first connection, with the connection settings applied.
  {
    auto lease = pool->Get(ctx);
    if (!lease) return Fail(lease.error());
  }
  return std::make_shared<Query>(std::move(pool));
}

Status Query::Close() {
  std::lock_guard lock(mu_);
  if (!pool_) return Fail("trying to close nil database descriptor");
  pool_->Close();
  return {};
}

Result<std::int64_t> Query::Exec(const Context& ctx, std::string_view sql,
                                 std::initializer_list<sqlite::Value> values) {
  auto lease = pool_->Get(ctx);
  if (!lease) return Fail(lease.error());
  auto n = (*lease)->Exec(sql, values);
  if (!n) return Fail(lease->Explain(n.error()));
  return n;
}

Status Query::CreateTable(const Context& ctx, std::string_view statement) {
  auto n = Exec(ctx, statement, {});
  if (!n) return Fail(n.error());
  return {};
}

Status Query::InsertMetadata(const Context& ctx, std::string_view key, std::string_view value) {
  auto n = Exec(ctx, "INSERT INTO app_metadata(key, value) VALUES($1, $2);", {key, value});
  if (!n) return Fail(n.error());
  return {};
}

Status Query::CreateConfigTable(const Context& ctx, const config::Config& c) {
  if (auto r = CreateTable(ctx, kCreateConfig); !r) return r;
  const std::string json = config::ToJson(c);
  auto n = Exec(ctx, "INSERT INTO config(json) VALUES($1);", {std::string_view(json)});
  if (!n) return Fail(n.error());
  return ExpectSingleRow(*n);
}

namespace {

struct TableDef {
  std::string_view name;
  std::string_view statement;
};
constexpr std::array<TableDef, 4> kTables{TableDef{"outages", kCreateOutages},
                                         TableDef{"app_metadata", kCreateAppMetadata},
                                         TableDef{"monitor_sessions", kCreateMonitorSessions},
                                         TableDef{"config", kCreateConfig}};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A table's shape: per column, "name|type|notnull|default|pk", as
// PRAGMA table_info tells it (names and types without regard to case).
Result<std::vector<std::string>> ShapeOf(sqlite::Connection& conn, std::string_view table) {
  auto stmt = conn.Prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info($1)");
  if (!stmt) return Fail(stmt.error());
  if (auto b = stmt->Bind({table}); !b) return Fail(b.error());
  std::vector<std::string> shape;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    shape.push_back(Lower(stmt->NullableText(0).value_or("")) + "|" + Lower(stmt->NullableText(1).value_or("")) +
                    "|" + std::to_string(stmt->Int(2)) + "|" + stmt->NullableText(3).value_or("NULL") + "|" +
                    std::to_string(stmt->Int(4)));
  }
  return shape;
}

// The shapes the schema's statements make, worked out once on a database
// in memory.
const std::vector<std::vector<std::string>>& OwnShapes() {
  static const std::vector<std::vector<std::string>> kShapes = [] {
    std::vector<std::vector<std::string>> out;
    auto conn = sqlite::Connection::Open(":memory:");
    for (const auto& t : kTables) {
      std::vector<std::string> shape;
      if (conn && (*conn)->Exec(t.statement)) {
        if (auto s = ShapeOf(**conn, t.name)) shape = std::move(*s);
      }
      out.push_back(std::move(shape));
    }
    return out;
  }();
  return kShapes;
}

// Whether the file holds only PulseVane's tables (any of them, in their
// own shape): an empty file, or one a cut-short first start left, is ours
// to complete; anything else belongs to another program.
Status CheckOwnTables(sqlite::Connection& conn) {
  auto stmt = conn.Prepare(
      "SELECT type, name FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite\\_%' ESCAPE "
      "'\\' ORDER BY name");
  if (!stmt) return Fail(stmt.error());
  std::vector<std::pair<std::string, std::string>> found;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    found.emplace_back(stmt->NullableText(0).value_or(""), stmt->NullableText(1).value_or(""));
  }
  const auto& shapes = OwnShapes();
  for (const auto& [type, name] : found) {
    const auto it = std::find_if(kTables.begin(), kTables.end(), [&](const TableDef& t) { return t.name == Lower(name); });
    if (type != "table" || it == kTables.end()) {
      return Fail(utils::Error(kErrForeignDatabase,
                               std::string(kErrForeignDatabase.text) + ": it holds " + type + " \"" + name + "\""));
    }
    auto shape = ShapeOf(conn, name);
    if (!shape) return Fail(shape.error());
    const auto& own = shapes[static_cast<std::size_t>(it - kTables.begin())];
    if (own.empty() || *shape != own) {
      return Fail(utils::Error(kErrForeignDatabase, std::string(kErrForeignDatabase.text) + ": its table \"" + name +
                                                        "\" has other columns"));
    }
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> CompleteSchemaOf(sqlite::Connection& conn, const config::Config& c) {
  if (auto b = conn.Exec("BEGIN"); !b) return Fail(b.error());
  auto rollback = [&](const utils::Error& e) {
    (void)conn.Exec("ROLLBACK");
    return Fail(e);
  };
  auto count = [&](std::string_view sql, std::initializer_list<sqlite::Value> values) -> Result<std::int64_t> {
    auto stmt = conn.Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    if (auto b = stmt->Bind(values); !b) return Fail(b.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    return *row ? stmt->Int(0) : 0;
  };

  // Only reads so far: a foreign file is left exactly as it is.
  if (auto own = CheckOwnTables(conn); !own) return rollback(own.error());
  std::vector<std::string> added;
  for (const TableDef& t : kTables) {
    auto n = count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = $1 COLLATE NOCASE", {t.name});
    if (!n) return rollback(n.error());
    if (*n > 0) continue;
    if (auto r = conn.Exec(t.statement); !r) return rollback(r.error());
    added.emplace_back(t.name);
  }
  auto version = count("SELECT count(*) FROM app_metadata WHERE key = 'schema_version'", {});
  if (!version) return rollback(version.error());
  if (*version == 0) {
    const std::string v = std::to_string(kSchemaVersion);
    if (auto r = conn.Exec("INSERT INTO app_metadata(key, value) VALUES($1, $2);",
                           {std::string_view("schema_version"), std::string_view(v)});
        !r) {
      return rollback(r.error());
    }
    added.emplace_back("schema_version");
  }
  auto rows = count("SELECT count(*) FROM config", {});
  if (!rows) return rollback(rows.error());
  if (*rows == 0) {
    const std::string json = config::ToJson(c);
    if (auto r = conn.Exec("INSERT INTO config(json) VALUES($1);", {std::string_view(json)}); !r) {
      return rollback(r.error());
    }
    added.emplace_back("config row");
  }
  if (auto r = conn.Exec("COMMIT"); !r) return rollback(r.error());
  return added;
}

Result<std::vector<std::string>> Query::CompleteSchema(const Context& ctx, const config::Config& c) {
  auto lease = pool_->Get(ctx);
  if (!lease) return Fail(lease.error());
  auto added = CompleteSchemaOf(**lease, c);
  if (!added) return Fail(lease->Explain(added.error()));
  return added;
}

void Query::FollowFile(const std::string& path, const sqlite::FileId& current, std::function<Status()> create) {
  pool_->FollowFile(
      {.path = path, .current = current, .create = std::move(create), .adopt = [](sqlite::Connection& conn) -> Status {
         auto added = CompleteSchemaOf(conn, config::cfg_store.Get());
         if (!added) return Fail(added.error());
         // Purely additive, as at the start.
         (void)conn.Exec(kCreateOutageIndex);
         (void)conn.Exec(kCreateOutageStartIndex);
         return {};
       }});
}

Status Query::UpdateConfigTable(const Context& ctx, const config::Config& c) {
  const std::string json = config::ToJson(c);
  auto n = Exec(ctx, "UPDATE config SET json = $1", {std::string_view(json)});
  if (!n) return Fail(n.error());
  return ExpectSingleRow(*n);
}

Status Query::ReadConfigTable(const Context& ctx, config::Config& c) {
  auto lease = pool_->Get(ctx);
  if (!lease) return Fail(lease.error());
  auto stmt = (*lease)->Prepare("SELECT json FROM config;");
  if (!stmt) return Fail(lease->Explain(stmt.error()));
  auto row = stmt->Step();
  if (!row) return Fail(lease->Explain(row.error()));
  if (!*row) return Fail("sql: no rows in result set");
  auto text = stmt->Text(0);
  if (!text) return Fail(text.error());
  return config::FromJson(*text, c);
}

Result<std::int64_t> Query::StartOutage(const Context& ctx, const Outage& o) {
  auto lease = pool_->Get(ctx);
  if (!lease) return Fail(lease.error());
  auto n =
      (*lease)->Exec("INSERT INTO outages(started_at, network_state, diagnostics) VALUES($1, $2, $3);",
                     {Unix(o.started_at), std::string_view(o.network_state), static_cast<std::int64_t>(o.diagnostics)});
  if (!n) return Fail(lease->Explain(n.error()));
  return (*lease)->LastInsertRowId();
}

Status Query::EndOutage(const Context& ctx, std::int64_t handle, Time end, std::string_view reason) {
  auto n = Exec(ctx,
                "UPDATE outages SET ended_at = max(?, started_at), duration_seconds = max(?, started_at) - started_at, "
                "end_reason = ? WHERE id = ? AND ended_at IS NULL",
                {Unix(end), Unix(end), reason, handle});
  if (!n) return Fail(n.error());
  return {};
}

Status Query::EndOutage(const Context& ctx, std::int64_t handle, Time end, std::string_view reason,
                        std::string_view network_state) {
  auto n = Exec(ctx,
                "UPDATE outages SET ended_at = max(?, started_at), duration_seconds = max(?, started_at) - started_at, "
                "end_reason = ?, network_state = ? WHERE id = ? AND ended_at IS NULL",
                {Unix(end), Unix(end), reason, network_state, handle});
  if (!n) return Fail(n.error());
  return {};
}

Result<std::int64_t> Query::StartMonitorSession(const Context& ctx) {
  return StartMonitorSession(ctx, utils::Clock::now());
}

Result<std::int64_t> Query::StartMonitorSession(const Context& ctx, Time at) {
  auto lease = pool_->Get(ctx);
  if (!lease) return Fail(lease.error());
  auto n = (*lease)->Exec("INSERT INTO monitor_sessions (started_at) VALUES ($1);", {Unix(at)});
  if (!n) return Fail(lease->Explain(n.error()));
  return (*lease)->LastInsertRowId();
}

Status Query::EndMonitorSession(const Context& ctx, Time end, std::string_view reason, std::int64_t handle) {
  auto n = Exec(ctx, "UPDATE monitor_sessions SET ended_at = max(?, started_at), end_reason = ? WHERE id = ?;",
                {Unix(end), reason, handle});
  if (!n) return Fail(n.error());
  return {};
}

Result<std::int64_t> Query::StartNetworkPeriod(const Context& ctx, Time at, std::string_view network_state) {
  auto lease = pool_->Get(ctx);
  if (!lease) return Fail(lease.error());
  auto n = (*lease)->Exec(
      "INSERT INTO app_metadata(key, value) VALUES('network_period:' || (SELECT coalesce(max(rowid), 0) + 1 FROM "
      "app_metadata), json_object('StartedAt', $1, 'EndedAt', NULL, 'NetworkState', $2))",
      {Unix(at), network_state});
  if (!n) return Fail(lease->Explain(n.error()));
  return (*lease)->LastInsertRowId();
}

Status Query::EndNetworkPeriod(const Context& ctx, std::int64_t handle, Time end) {
  auto n = Exec(ctx,
                "UPDATE app_metadata SET value = json_set(value, '$.EndedAt', max($1, json_extract(value, "
                "'$.StartedAt'))) WHERE rowid = $2 AND key >= 'network_period:' AND key < 'network_period;' AND "
                "json_valid(value)",
                {Unix(end), handle});
  if (!n) return Fail(n.error());
  return {};
}

Result<std::vector<records::NetworkPeriod>> Query::GetNetworkPeriods(const Context& ctx, Time start, Time end) {
  auto failed = [](const utils::Error& e) {
    Log().Error("Failed to query network periods.", {{"error", e}});
    return Fail(e);
  };
  auto lease = pool_->Get(ctx);
  if (!lease) return failed(lease.error());
  // Rows that are not periods as this program writes them (another
  // program's, or hand-edited) read as nothing rather than failing.
  auto stmt = (*lease)->Prepare(
      "SELECT started, ended, state FROM (SELECT rowid AS id, CASE WHEN json_valid(value) THEN json_extract(value, "
      "'$.StartedAt') END AS started, CASE WHEN json_valid(value) THEN json_extract(value, '$.EndedAt') END AS "
      "ended, CASE WHEN json_valid(value) THEN json_extract(value, '$.NetworkState') END AS state FROM "
      "app_metadata WHERE key >= 'network_period:' AND key < 'network_period;') WHERE typeof(started) = 'integer' "
      "AND (ended IS NULL OR (typeof(ended) = 'integer' AND ended > $1)) AND started < $2 AND typeof(state) = "
      "'text' ORDER BY started, id");
  if (!stmt) return failed(lease->Explain(stmt.error()));
  if (auto b = stmt->Bind({StartBound(start), EndBound(end)}); !b) return failed(b.error());
  std::vector<records::NetworkPeriod> out;
  for (;;) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto row = stmt->Step();
    if (!row) return failed(lease->Explain(row.error()));
    if (!*row) break;
    records::NetworkPeriod p;
    p.started_at = utils::FromUnix(stmt->Int(0));
    if (!stmt->IsNull(1)) p.ended_at = utils::FromUnix(stmt->Int(1));
    auto state = stmt->Text(2);
    if (!state) return failed(state.error());
    p.network_state = std::move(*state);
    out.push_back(std::move(p));
  }
  return out;
}

Status Query::DeleteOutages(const Context& ctx, Time start, Time end) {
  // An outage still going on reaches up to now, not into every later period:
  // a period wholly in the future must not delete it. (Parameters are bound
  // in the order of their first appearance.)
  const std::int64_t now_end = Unix(utils::Clock::now()) + 1;
  auto n = Exec(ctx,
                "DELETE FROM outages WHERE (ended_at > $1 AND +started_at < $2) OR "
                "(ended_at IS NULL AND +started_at < $2 AND $3 > $1)",
                {StartBound(start), EndBound(end), now_end});
  if (!n) return Fail(n.error());
  return {};
}

Status Query::DeleteAllOutages(const Context& ctx) {
  auto n = Exec(ctx, "DELETE FROM outages", {});
  if (!n) return Fail(n.error());
  return {};
}

Result<std::pair<std::int64_t, std::int64_t>> Query::ResolveUnknownEndTimes(const Context& ctx) {
  const Time now = utils::Clock::now();
  auto lease = pool_->Get(ctx);
  if (!lease) return Fail(lease.error());
  auto& conn = **lease;
  if (auto b = conn.Exec("BEGIN"); !b) return Fail(lease->Explain(b.error()));
  auto rollback = [&](const utils::Error& e) {
    (void)conn.Exec("ROLLBACK");
    return Fail(lease->Explain(e));
  };
  auto outages = conn.Exec(
      "UPDATE outages SET ended_at = started_at + 1, duration_seconds = 1, end_reason = $1 "
      "WHERE ended_at IS NULL",
      {records::kEndReasonUnknown});
  if (!outages) return rollback(outages.error());
  auto sessions =
      conn.Exec("UPDATE monitor_sessions SET ended_at = max($1, started_at), end_reason = $2 WHERE ended_at IS NULL",
                {Unix(now), records::kEndReasonUnknown});
  if (!sessions) return rollback(sessions.error());
  auto networks = conn.Exec(
      "UPDATE app_metadata SET value = json_set(value, '$.EndedAt', max($1, json_extract(value, '$.StartedAt'))) "
      "WHERE key >= 'network_period:' AND key < 'network_period;' "
      "AND CASE WHEN json_valid(value) THEN json_type(value, '$.EndedAt') END = 'null'",
      {Unix(now)});
  if (!networks) return rollback(networks.error());
  if (auto c = conn.Exec("COMMIT"); !c) return rollback(c.error());
  return std::make_pair(*outages, *sessions);
}

Result<std::vector<Outage>> Query::ReadOutages(const Context& ctx, std::string_view sql,
                                               std::initializer_list<sqlite::Value> values) {
  auto failed = [](std::string_view msg, const utils::Error& e) {
    Log().Error(msg, {{"error", e}});
    return Fail(e);
  };
  auto lease = pool_->Get(ctx);
  if (!lease) return failed("Failed to query outages.", lease.error());
  auto stmt = (*lease)->Prepare(sql);
  if (!stmt) return failed("Failed to query outages.", lease->Explain(stmt.error()));
  if (auto b = stmt->Bind(values); !b) return failed("Failed to query outages.", b.error());
  std::vector<Outage> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return failed("Failed to read outages.", lease->Explain(row.error()));
    if (!*row) break;
    Outage o;
    o.started_at = utils::FromUnix(stmt->Int(0));
    if (!stmt->IsNull(1)) o.ended_at = utils::FromUnix(stmt->Int(1));
    o.duration_sec = stmt->IsNull(2) ? 0 : stmt->Int(2);
    o.end_reason = stmt->NullableText(3).value_or("");
    auto net = stmt->Text(4);
    if (!net) return failed("Failed to read outages.", net.error());
    o.network_state = std::move(*net);
    o.diagnostics = static_cast<records::DiagStatus>(stmt->Int(5));
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::vector<MonitorSession>> Query::ReadSessions(const Context& ctx, std::string_view sql,
                                                        std::initializer_list<sqlite::Value> values,
                                                        std::string_view query_failed) {
  auto failed = [](std::string_view msg, const utils::Error& e) {
    Log().Error(msg, {{"error", e}});
    return Fail(e);
  };
  auto lease = pool_->Get(ctx);
  if (!lease) return failed(query_failed, lease.error());
  auto stmt = (*lease)->Prepare(sql);
  if (!stmt) return failed(query_failed, lease->Explain(stmt.error()));
  if (auto b = stmt->Bind(values); !b) return failed(query_failed, b.error());
  std::vector<MonitorSession> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return failed("Failed to read monitor sessions.", lease->Explain(row.error()));
    if (!*row) break;
    MonitorSession s;
    s.started_at = utils::FromUnix(stmt->Int(0));
    if (!stmt->IsNull(1)) s.ended_at = utils::FromUnix(stmt->Int(1));
    s.end_reason = stmt->NullableText(2).value_or("");
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<Outage>> Query::GetAllOutages(const Context& ctx) {
  return ReadOutages(ctx, std::string(kOutageColumns) + " ORDER BY +started_at DESC", {});
}

Result<std::vector<Outage>> Query::GetOutagesUnclipped(const Context& ctx, Time start, Time end) {
  return ReadOutages(ctx,
                     std::string(kOutageColumns) +
                         " WHERE (ended_at IS NULL OR ended_at > $1) AND +started_at < $2 ORDER BY +started_at DESC",
                     {StartBound(start), EndBound(end)});
}

Result<std::vector<Outage>> Query::GetOutageRows(const Context& ctx, Time start, Time end) {
  return ReadOutages(ctx,
                     std::string(kOutageColumns) + " WHERE (ended_at IS NULL OR ended_at > $1) AND +started_at < $2",
                     {StartBound(start), EndBound(end)});
}

Result<std::vector<Outage>> Query::GetOutages(const Context& ctx, Time start, Time end) {
  auto rows = GetOutagesUnclipped(ctx, start, end);
  if (!rows) return rows;
  return ClipOutages(*rows, start, end, utils::Clock::now());
}

Result<std::vector<MonitorSession>> Query::GetMonitorSessions(const Context& ctx, Time start, Time end) {
  return ReadSessions(ctx,
                      "SELECT started_at, ended_at, end_reason FROM monitor_sessions WHERE (ended_at IS NULL OR "
                      "ended_at > $1) AND started_at < $2 ORDER BY started_at DESC",
                      {StartBound(start), EndBound(end)}, "Failed to query monitor sessions.");
}

Result<std::vector<MonitorSession>> Query::GetAllMonitorSessions(const Context& ctx) {
  return ReadSessions(ctx, "SELECT started_at, ended_at, end_reason FROM monitor_sessions ORDER BY started_at DESC",
                      {}, "Failed to query monitor sessions.");
}

Result<MonitorSession> Query::GetFirstMonitorSession(const Context& ctx) {
  auto rows = ReadSessions(
      ctx, "SELECT started_at, ended_at, end_reason FROM monitor_sessions ORDER BY started_at ASC LIMIT 1", {},
      "Failed to query first monitor session.");
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(kErrNoSessions);
  return rows->front();
}

namespace {

constexpr std::string_view kOutageRow =
    "SELECT id, started_at, ended_at, duration_seconds, end_reason, network_state, diagnostics FROM outages";
constexpr std::string_view kSessionRow = "SELECT id, started_at, ended_at, end_reason FROM monitor_sessions";

// A statement of the row-at-a-time reads. It works on the C interface
// directly: rows are read into reused strings, without an allocation per
// row, and a statement is reset for its next run rather than prepared again.
class RowStatement {
 public:
  explicit RowStatement(sqlite3* db) : db_(db) {}
  ~RowStatement() { sqlite3_finalize(stmt_); }
  RowStatement(const RowStatement&) = delete;
  RowStatement& operator=(const RowStatement&) = delete;

  // Prepares `sql` on first use and resets it afterwards; binds `values`.
  Status Start(const std::string& sql, std::span<const std::int64_t> values) {
    if (stmt_ == nullptr) {
      if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        return Fail(sqlite3_errmsg(db_));
      }
    } else {
      sqlite3_reset(stmt_);
    }
    int i = 1;
    for (const std::int64_t v : values) {
      if (sqlite3_bind_int64(stmt_, i++, v) != SQLITE_OK) return Fail(sqlite3_errmsg(db_));
    }
    return {};
  }
  // Steps once: true while a row is there.
  Result<bool> Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Fail(sqlite3_errmsg(db_));
  }
  // NULL reads as 0.
  std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  // NULL reads as empty; false for NULL.
  bool Text(int col, std::string& out) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (p == nullptr) {
      out.clear();
      return false;
    }
    out.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
    return true;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A NULL end (still open) reads as 0, which is the zero Time, as do the
// other NULL numbers; a NULL text reads as empty, except the network state.
Status ReadRow(const RowStatement& r, Outage& o) {
  o.started_at = utils::FromUnix(r.Int(1));
  o.ended_at = utils::FromUnix(r.Int(2));
  o.duration_sec = r.Int(3);
  r.Text(4, o.end_reason);
  if (!r.Text(5, o.network_state)) return Fail("converting NULL to string is unsupported (column network_state)");
  o.diagnostics = static_cast<records::DiagStatus>(r.Int(6));
  return {};
}

Status ReadRow(const RowStatement& r, MonitorSession& s) {
  s.started_at = utils::FromUnix(r.Int(1));
  s.ended_at = utils::FromUnix(r.Int(2));
  r.Text(3, s.end_reason);
  return {};
}

struct ReadMessages {
  std::string_view query_failed;
  std::string_view read_failed;
};
constexpr ReadMessages kOutageMessages{"Failed to query outages.", "Failed to read outages."};
constexpr ReadMessages kSessionMessages{"Failed to query monitor sessions.", "Failed to read monitor sessions."};

// What a connection's page cache may keep after a row-at-a-time read. These
// reads serve answers far larger than the cache, and what they leave in it
// would only keep memory from the system; a small read (a day's outages)
// keeps its pages for the next, as every other read does.
constexpr int kKeptCache = 512 * 1024;

void TrimCache(sqlite3* db) {
  int used = 0, highest = 0;
  if (sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0) == SQLITE_OK && used > kKeptCache) {
    sqlite3_db_release_memory(db);
  }
}

std::unexpected<utils::Error> Failed(std::string_view msg, const utils::Error& e) {
  Log().Error(msg, {{"error", e}});
  return std::unexpected(e);
}

// Steps `stmt`, started, through its rows into `row` and hands each on.
// True when `visit` stopped the read.
template <class Row, class Visit>
Result<bool> VisitRows(RowStatement& stmt, const sqlite::Pool::Lease& lease, Row& row, const Visit& visit,
                       const ReadMessages& m) {
  // The connection is serialized: every call takes its (recursive) mutex.
  // Held across the loop, those takes cost next to nothing. Nothing else
  // uses a leased connection, and an interrupt does not wait for it.
  struct Hold {
    sqlite3_mutex* mu;
    explicit Hold(sqlite3_mutex* m) : mu(m) { sqlite3_mutex_enter(mu); }
    ~Hold() { sqlite3_mutex_leave(mu); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
  } hold(sqlite3_db_mutex(lease->Raw()));
  for (;;) {
    auto more = stmt.Step();
    if (!more) return Failed(m.read_failed, lease.Explain(more.error()));
    if (!*more) return false;
    if (auto read = ReadRow(stmt, row); !read) return Failed(m.read_failed, read.error());
    if (!visit(stmt.Int(0), row)) return true;
  }
}

template <class Row>
constexpr std::string_view kRowColumns = kOutageRow;
template <>
constexpr std::string_view kRowColumns<MonitorSession> = kSessionRow;
template <class Row>
constexpr const ReadMessages& kRowMessages = kOutageMessages;
template <>
constexpr const ReadMessages& kRowMessages<MonitorSession> = kSessionMessages;

}  // namespace

// The page cache of a connection while a RowReader reads with it, and of
// every other (SQLite's default).
constexpr std::string_view kReaderCache = "PRAGMA cache_size = -128";
constexpr std::string_view kPooledCache = "PRAGMA cache_size = -2000";

template <class Row>
struct RowReader<Row>::State {
  State(Query& query, std::optional<Period> p, RowOrder o) : q(query), period(p), order(o) {}
  Query& q;
  std::optional<Period> period;
  RowOrder order;
  // While a read goes on: its connection and statement.
  std::optional<sqlite::Pool::Lease> lease;
  std::optional<RowStatement> stmt;
  // The last row handed on, to go on after it.
  bool any = false;
  std::int64_t last_start = 0;
  std::int64_t last_id = 0;
  bool done = false;
  Row row;

  // The statement that goes on after the last row handed on.
  std::string Sql() const {
    std::string sql(kRowColumns<Row>);
    sql += " WHERE 1";
    if (period) sql += " AND (ended_at IS NULL OR ended_at > ?1) AND started_at < ?2";
    if (any) {
      sql += order == RowOrder::kOldestFirst ? " AND (started_at > ?3" : " AND (started_at < ?3";
      sql += " OR (started_at = ?3 AND id > ?4))";
    }
    sql += order == RowOrder::kOldestFirst ? " ORDER BY started_at ASC, id ASC" : " ORDER BY started_at DESC, id ASC";
    return sql;
  }
};

template <class Row>
RowReader<Row>::RowReader(Query& q, std::optional<Period> period, RowOrder order)
    : state_(std::make_unique<State>(q, period, order)) {}

template <class Row>
RowReader<Row>::~RowReader() {
  Pause();
}

template <class Row>
void RowReader<Row>::Pause() {
  State& s = *state_;
  s.stmt.reset();
  if (s.lease) {
    (void)(*s.lease)->Exec(kPooledCache);
    TrimCache((*s.lease)->Raw());
  }
  s.lease.reset();
}

template <class Row>
Result<bool> RowReader<Row>::Read(const Context& ctx, const Visitor& visit) {
  State& s = *state_;
  const ReadMessages& m = kRowMessages<Row>;
  if (s.done) return false;
  if (!s.stmt) {
    std::unique_lock lock(s.q.mu_);
    if (!s.q.pool_) return Failed(m.query_failed, Fail("database is closed").error());
    auto lease = s.q.pool_->Get(ctx);
    lock.unlock();
    if (!lease) return Failed(m.query_failed, lease.error());
    s.lease.emplace(std::move(*lease));
    // The rows pass through once, in order: a small cache serves them as
    // well as a large one, and many lists may be read at once.
    (void)(*s.lease)->Exec(kReaderCache);
    s.stmt.emplace((*s.lease)->Raw());
    // A parameter the statement does not use may be bound all the same,
    // as long as a later one is used.
    std::vector<std::int64_t> values;
    if (s.period) values = {StartBound(s.period->start), EndBound(s.period->end)};
    if (s.any) {
      values.resize(2);
      values.push_back(s.last_start);
      values.push_back(s.last_id);
    }
    if (Status started = s.stmt->Start(s.Sql(), values); !started) {
      const utils::Error e = s.lease->Explain(started.error());
      Pause();
      return Failed(m.query_failed, e);
    }
  }
  auto stopped = VisitRows(*s.stmt, *s.lease, s.row, [&](std::int64_t id, const Row& row) {
    s.any = true;
    s.last_start = Unix(row.started_at);
    s.last_id = id;
    return visit(id, row);
  }, m);
  if (!stopped) {
    Pause();
    return Fail(stopped.error());
  }
  if (!*stopped) {
    s.done = true;
    Pause();
  }
  return *stopped;
}

template class RowReader<Outage>;
template class RowReader<MonitorSession>;

Status Query::CreateOutageIndex(const Context& ctx) {
  if (auto r = CreateTable(ctx, kCreateOutageIndex); !r) return r;
  return CreateTable(ctx, kCreateOutageStartIndex);
}

Result<std::optional<DataVersion>> Query::GetDataVersion(const Context& ctx) {
  auto lease = pool_->Get(ctx);
  if (!lease) return Failed("Failed to query outages.", lease.error());
  sqlite::Connection& conn = **lease;
  {
    auto mode = conn.Prepare("PRAGMA journal_mode");
    if (!mode) return Failed("Failed to query outages.", lease->Explain(mode.error()));
    auto row = mode->Step();
    if (!row) return Failed("Failed to query outages.", lease->Explain(row.error()));
    auto text = *row ? mode->Text(0) : utils::Result<std::string>(std::string());
    if (!text || *text == "wal" || *text == "memory" || *text == "off") return std::optional<DataVersion>();
  }
  if (auto begun = conn.Exec("BEGIN"); !begun) return Failed("Failed to query outages.", lease->Explain(begun.error()));
  DataVersion v{.file = lease->Generation()};
  // The first read takes the transaction's shared lock: from then on no
  // write can commit, and the header's count stands still until COMMIT.
  Status read = [&]() -> Status {
    auto open = conn.Prepare("SELECT EXISTS (SELECT 1 FROM outages WHERE ended_at IS NULL)");
    if (!open) return Fail(lease->Explain(open.error()));
    auto row = open->Step();
    if (!row) return Fail(lease->Explain(row.error()));
    v.open_outage = *row && open->Int(0) != 0;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(conn.Raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr) {
      return Fail("the database file cannot be read");
    }
    // The file change counter: 4 bytes, big-endian, at offset 24.
    std::array<unsigned char, 4> counter{};
    if (file->pMethods->xRead(file, counter.data(), 4, 24) != SQLITE_OK) return Fail("the database header cannot be read");
    v.changes = std::uint32_t{counter[0]} << 24 | std::uint32_t{counter[1]} << 16 | std::uint32_t{counter[2]} << 8 |
                std::uint32_t{counter[3]};
    return {};
  }();
  (void)conn.Exec("COMMIT");
  if (!read) return Failed("Failed to query outages.", read.error());
  return std::optional<DataVersion>(v);
}

std::optional<Clip> ClipOutage(const Outage& o, Time start, Time end, Time now) {
  const Time eff_end = end > now ? now : end;
  const bool open = records::IsZero(o.ended_at);
  const Time seg_end = open || o.ended_at > eff_end ? eff_end : o.ended_at;
  const Time seg_start = o.started_at < start ? start : o.started_at;
  if (!(seg_start < seg_end)) return std::nullopt;
  return Clip{seg_start, open ? Time{} : seg_end,
              std::chrono::duration_cast<std::chrono::seconds>(seg_end - seg_start).count()};
}

std::vector<Outage> ClipOutages(const std::vector<Outage>& outages, Time start, Time end, Time now) {
  std::vector<Outage> out;
  out.reserve(outages.size());
  for (const auto& o : outages) {
    const auto clip = ClipOutage(o, start, end, now);
    if (!clip) continue;
    Outage c = o;
    c.started_at = clip->started;
    c.ended_at = clip->ended;
    c.duration_sec = clip->duration_sec;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace pulsevane::db
