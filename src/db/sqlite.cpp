#include "db/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "db/log.h"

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

utils::Result<std::optional<FileId>> FileIdOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileId>();
    return Fail("stat " + path + ": " + std::strerror(errno));
  }
  return std::optional<FileId>(FileId{st.st_dev, st.st_ino});
}

namespace {

// Opens `path` to hold its inode; -1 when it cannot be opened, or when the
// file opened is not `expected`.
int Pin(const std::string& path, const FileId& expected) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || FileId{st.st_dev, st.st_ino} != expected) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Pool::~Pool() {
  Close();
  // Every lease has ended by now: no connection's lock can go with it.
  if (pin_fd_ >= 0) ::close(pin_fd_);
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
}

void Pool::Put(std::unique_ptr<Connection> conn, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (!closed_ && generation == generation_ && idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

void Pool::FollowFile(Follow follow) {
  auto shared = std::make_shared<const Follow>(std::move(follow));
  {
    std::lock_guard adopting(follow_mu_);
    if (pin_fd_ < 0) pin_fd_ = Pin(shared->path, shared->current);
  }
  std::lock_guard lock(mu_);
  current_ = shared->current;
  follow_ = std::move(shared);
}

utils::Status Pool::Track() {
  std::shared_ptr<const Follow> follow;
  {
    std::lock_guard lock(mu_);
    follow = follow_;
  }
  if (!follow) return {};
  auto same = [&](const std::optional<FileId>& id) {
    std::lock_guard lock(mu_);
    return id && *id == current_;
  };
  // The common case: one stat, and the file is the one in use. A path that
  // cannot be examined at all (a directory without search permission) says
  // nothing about a change; the connections in use carry on.
  auto id = FileIdOf(follow->path);
  if (!id || same(*id)) return {};

  std::lock_guard adopting(follow_mu_);
  auto failed = [&](const utils::Error& e) {
    if (e.message() != logged_failure_) {
      logged_failure_ = e.message();
      Log().Error("Cannot use the database file.", {{"database", follow->path}, {"error", e}});
    }
    return Fail(e);
  };
  id = FileIdOf(follow->path);
  if (!id) return {};
  if (same(*id)) return {};  // another Get has adopted it meanwhile
  const bool deleted = !*id;
  if (deleted) {
    if (auto made = follow->create(); !made) return failed(made.error());
    id = FileIdOf(follow->path);
    if (!id) return failed(id.error());
    if (!*id) return failed(utils::Error("the database file vanished while it was made"));
  }
  // A file that cannot be used is looked at again by each Get (it is only
  // logged once): another program's file may become a usable one in place,
  // and an inode number says nothing once its file has gone.
  const int pin = Pin(follow->path, **id);
  auto conn = Connection::Open(uri_, options_);
  // The connection is on the file examined only if the path still names it.
  auto opened = FileIdOf(follow->path);
  auto unpin = [&] {
    if (pin >= 0) ::close(pin);
  };
  if (!conn) {
    unpin();
    return failed(conn.error());
  }
  if (!opened || *opened != *id) {
    unpin();
    return failed(utils::Error("the database file changed while it was opened"));
  }
  if (auto adopted = follow->adopt(**conn); !adopted) {
    conn->reset();  // before its file's descriptor goes, with any lock it took
    unpin();
    return failed(adopted.error());
  }

  std::vector<std::unique_ptr<Connection>> old;
  {
    std::lock_guard lock(mu_);
    current_ = **id;
    ++generation_;
    old.swap(idle_);
    if (!closed_ && !(*conn)->ReadOnly()) idle_.push_back(std::move(*conn));
  }
  // The old file's connections still lent out can lose their locks here:
  // that file has no name any more, and nothing else writes it.
  if (pin_fd_ >= 0) ::close(pin_fd_);
  pin_fd_ = pin;
  logged_failure_.clear();
  Log().Warn("Reopened the database file.", {{"database", follow->path}, {"file", deleted ? "created" : "replaced"}});
  return {};
}

utils::Result<Pool::Lease> Pool::Get(const comm::Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("sql: database is closed");
  }
  if (auto tracked = Track(); !tracked) return Fail(tracked.error());
  std::unique_ptr<Connection> conn;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("sql: database is closed");
    generation = generation_;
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
  return Lease(this, std::move(conn), ctx, generation);
}

Pool::Lease::Lease(Pool* pool, std::unique_ptr<Connection> conn, const comm::Context& ctx, std::uint64_t generation)
    : pool_(pool), conn_(std::move(conn)), ctx_(ctx), generation_(generation) {
  sqlite3* raw = conn_->Raw();
  interrupt_ = ctx_.OnDone([raw] { sqlite3_interrupt(raw); });
}

Pool::Lease::~Lease() {
  if (!conn_) return;
  // After this no interrupt can reach the connection.
  interrupt_.Reset();
  if (ctx_.Done() || sqlite3_get_autocommit(conn_->Raw()) == 0 || conn_->ReadOnly() ||
      sqlite3_extended_errcode(conn_->Raw()) == SQLITE_READONLY_DBMOVED) {
    // It may have been interrupted, or left inside a transaction, or it
    // cannot write, or its file was moved or deleted under it: do not lend
    // it again.
    conn_.reset();
    return;
  }
  pool_->Put(std::move(conn_), generation_);
}

utils::Error Pool::Lease::Explain(utils::Error e) const {
  if (auto err = ctx_.Err()) return *err;
  return e;
}

std::string FileUri(std::string_view path) {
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
