#include "db/sqlite.h"

#include <cstdio>

namespace pulsevane::db::sqlite {

using utils::Error;
using utils::Fail;

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

utils::Status Statement::Bind(std::initializer_list<Value> values) {
  int i = 1;
  for (const auto& v : values) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(stmt_, i);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, i, *n);
    } else {
      const auto s = std::get<std::string_view>(v);
      rc = sqlite3_bind_text64(stmt_, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return Fail(conn_->LastError());
    ++i;
  }
  return {};
}

utils::Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(conn_->LastError());
}

bool Statement::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Statement::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

utils::Result<std::string> Statement::Text(int col) const {
  if (IsNull(col)) {
    return Fail("converting NULL to string is unsupported (column " +
                std::string(sqlite3_column_name(stmt_, col) ? sqlite3_column_name(stmt_, col) : "?") + ")");
  }
  return *NullableText(col);
}

std::optional<std::string> Statement::NullableText(int col) const {
  if (IsNull(col)) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return std::string(p == nullptr ? "" : p, static_cast<std::size_t>(n));
}

utils::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& uri, const Options& options) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    Error e(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return Fail(e);
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Connection> conn(new Connection(db));
  const std::string busy = "PRAGMA busy_timeout = " + std::to_string(options.busy_timeout.count());
  for (const std::string_view pragma : {std::string_view(busy), std::string_view("PRAGMA locking_mode = NORMAL"),
                                        std::string_view("PRAGMA synchronous = NORMAL")}) {
    if (auto r = conn->Exec(pragma); !r) return Fail(r.error());
  }
  return conn;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Error Connection::LastError() const { return Error(sqlite3_errmsg(db_)); }

utils::Result<Statement> Connection::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error e = LastError();
    sqlite3_finalize(stmt);
    return Fail(e);
  }
  return Statement(this, stmt);
}

utils::Result<std::int64_t> Connection::Exec(std::string_view sql, std::initializer_list<Value> values) {
  auto stmt = Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  if (auto b = stmt->Bind(values); !b) return Fail(b.error());
  for (;;) {
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
  }
  return sqlite3_changes64(db_);
}

Pool::~Pool() { Close(); }

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
}

void Pool::Put(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mu_);
  if (!closed_ && idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

utils::Result<Pool::Lease> Pool::Get(const comm::Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("sql: database is closed");
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!conn) {
    auto opened = Connection::Open(uri_, options_);
    if (!opened) return Fail(opened.error());
    conn = std::move(*opened);
  }
  return Lease(this, std::move(conn), ctx);
}

Pool::Lease::Lease(Pool* pool, std::unique_ptr<Connection> conn, const comm::Context& ctx)
    : pool_(pool), conn_(std::move(conn)), ctx_(ctx) {
  sqlite3* raw = conn_->raw();
  interrupt_ = ctx_.OnDone([raw] { sqlite3_interrupt(raw); });
}

Pool::Lease::~Lease() {
  if (!conn_) return;
  // After this no interrupt can reach the connection.
  interrupt_.Reset();
  if (ctx_.Done() || sqlite3_get_autocommit(conn_->raw()) == 0 || conn_->ReadOnly()) {
    // It may have been interrupted, or left inside a transaction, or it
    // cannot write: do not lend it again.
    conn_.reset();
    return;
  }
  pool_->Put(std::move(conn_));
}

utils::Error Pool::Lease::Explain(utils::Error e) const {
  if (auto err = ctx_.Err()) return *err;
  return e;
}

std::string FileURI(std::string_view path) {
  std::string out = "file:";
  for (const char c : path) {
    if (c == '?' || c == '#' || c == '%') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace pulsevane::db::sqlite
