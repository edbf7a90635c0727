#pragma once
// A thin RAII layer over the SQLite C library: connections from a pool,
// prepared statements with parameters bound by position, and statements
// that stop when their context ends.

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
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
  std::int64_t LastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
  // Whether the file was opened read-only (it was not writable then); such
  // a connection stays read-only even after the file becomes writable.
  bool ReadOnly() const { return sqlite3_db_readonly(db_, "main") == 1; }

  // The current error of this connection, as text.
  utils::Error LastError() const;
  sqlite3* Raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Which file a path names: its device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
// The identity of the file at `path`; none when the path names nothing.
utils::Result<std::optional<FileId>> FileIdOf(const std::string& path);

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
    Lease(Pool* pool, std::unique_ptr<Connection> conn, const comm::Context& ctx, std::uint64_t generation);
    Lease(Lease&&) = default;
    ~Lease();
    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }
    // How many files the pool had adopted when the connection was opened.
    std::uint64_t Generation() const { return generation_; }
    // The context's error when it ended, or `e` otherwise.
    utils::Error Explain(utils::Error e) const;

   private:
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
    comm::Context ctx_;
    comm::Registration interrupt_;
    std::uint64_t generation_;
  };

  // How the pool follows the file its URI names when that file is replaced
  // (a backup moved over it) or deleted while the program runs: SQLite's
  // connections stay on the file they opened, which no longer has a name,
  // and every write there fails ("attempt to write a readonly database").
  struct Follow {
    // The file's path, as the URI names it.
    std::string path;
    // The file the pool's connections are open on now.
    FileId current;
    // Makes a new, empty file at `path` when it names none.
    std::function<utils::Status()> create;
    // Readies another file for use through a fresh connection to it: checks
    // that it may be used and completes it. On an error the file is not
    // used (and must not have been written).
    std::function<utils::Status(Connection&)> adopt;
  };
  // From now on each Get first compares the identity of the file at the
  // path with that of the file in use. When another file is there (or none,
  // which `create` then makes), the pool adopts it: it drops its
  // connections to the old file (also those lent out, as they come back)
  // and logs the change once. While the file there cannot be adopted (or
  // made), Get fails with the reason, logged once, and nothing is written
  // anywhere; each later Get tries again.
  void FollowFile(Follow follow);

  utils::Result<Lease> Get(const comm::Context& ctx);
  // Closes the idle connections; later Gets fail.
  void Close();

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  void Put(std::unique_ptr<Connection> conn, std::uint64_t generation);
  // The follow step of Get.
  utils::Status Track();
  static constexpr std::size_t kMaxIdle = 4;
  const std::string uri_;
  const Options options_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Connection>> idle_;
  // Counts the files adopted: a connection opened before the latest
  // adoption is not pooled again.
  std::uint64_t generation_ = 0;
  std::shared_ptr<const Follow> follow_;  // set once; the identity in use is current_
  FileId current_;

  // One adoption at a time; guards what follows.
  std::mutex follow_mu_;
  // A descriptor of the file in use, so that its inode number cannot pass
  // to a new file at the path while the pool could take the one for the
  // other. It takes no lock, and is closed only when no connection of this
  // pool is on that file any more or could lose a lock by it (SQLite's
  // POSIX locks on a file go when any descriptor of it is closed): on
  // adopting another file, whose connections are on another inode, and
  // when the pool goes.
  int pin_fd_ = -1;
  std::string logged_failure_;  // the last failure logged, to log each once
};

}  // namespace pulsevane::db::sqlite
