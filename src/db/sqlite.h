#pragma once
// A thin RAII layer over the SQLite C library: connections from a pool,
// prepared statements with parameters bound by position, and statements
// that stop when their context ends.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comm/context.h"
#include "db/sqlite_types.h"
#include "utils/error.h"

namespace pulsevane::db::sqlite {

class Connection;


// One prepared statement on one connection. Parameters are bound in the
// order given, whether the SQL numbers them ("$1") or not ("?").
class Statement {
 public:
  Statement(Statement&& o) noexcept : conn_(o.conn_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  utils::Status Bind(std::initializer_list<Value> values);
  // Steps once: true while a row is there, false when done.
  utils::Result<bool> Step();

  bool IsNull(int col) const;
  std::int64_t Int(int col) const;
  // Text of a column; fails for NULL.
  utils::Result<std::string> Text(int col) const;
  std::optional<std::string> NullableText(int col) const;

 private:
  friend class Connection;

  Statement(Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Connection* conn_;
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  // Opens `uri` ("file:..." form) read-write without creating it, and
  // applies the connection settings. SQLite opens a file it may not write
  // read-only instead (see ReadOnly).
  static utils::Result<std::unique_ptr<Connection>> Open(const std::string& uri, const Options& options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  utils::Result<Statement> Prepare(std::string_view sql);
  // Runs a statement to completion; the number of rows it changed.
  utils::Result<std::int64_t> Exec(std::string_view sql, std::initializer_list<Value> values = {});
  std::int64_t LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }
  // Whether the file was opened read-only (it was not writable then); such
  // a connection stays read-only even after the file becomes writable.
  bool ReadOnly() const { return sqlite3_db_readonly(db_, "main") == 1; }

  // The current error of this connection, as text.
  utils::Error LastError() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Connections for any number of users at once: an idle one is reused,
// otherwise a new one is opened. A few idle connections are kept, never one
// that cannot write: once the file is writable again the next connection
// opened can.
class Pool {
 public:
  explicit Pool(std::string uri, Options options = {}) : uri_(std::move(uri)), options_(options) {}
  ~Pool();

  // A connection lent for one operation; it goes back to the pool when the
  // lease ends. While `ctx` is live the connection's statements run; when
  // ctx ends they are interrupted.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> conn, const comm::Context& ctx);
    Lease(Lease&&) = default;
    ~Lease();
    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }
    // The context's error when it ended, or `e` otherwise.
    utils::Error Explain(utils::Error e) const;

   private:
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
    comm::Context ctx_;
    comm::Registration interrupt_;
  };

  utils::Result<Lease> Get(const comm::Context& ctx);
  // Closes the idle connections; later Gets fail.
  void Close();

 private:
  void Put(std::unique_ptr<Connection> conn);
  static constexpr std::size_t kMaxIdle = 4;
  const std::string uri_;
  const Options options_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace pulsevane::db::sqlite
