#pragma once
// Opening the database at start-up: create it on the first start, open an
// existing file as it is, and close the records an earlier run left open.

#include <memory>
#include <string>
#include <utility>

#include "comm/context.h"
#include "db/query.h"
#include "utils/unique_fd.h"

namespace pulsevane::db {

// Creates the file's directory (0770, with parents) and the file itself,
// exclusively, with mode 0666 less the umask. An existing file is fine.
utils::Status CreateDbFile(const std::string& filename);

// Opens ~/.pulsevane/pulsevane.db, creating it on the first start. The four
// tables, the schema_version row and the configuration row (the
// configuration store's current record) are made in one transaction; a file
// that lacks any of them (a first start killed part-way) gets what it lacks,
// and what it has is left as it is. The outage index is added when missing.
// A file that is not a database fails and is not written.
utils::Result<std::shared_ptr<Query>> InitializeQuery(const comm::Context& ctx);

// Another process holds the instance lock of this database.
inline constexpr utils::ErrorId kErrAlreadyRunning{"PulseVane is already running."};

// One PulseVane per database: an advisory lock (flock) on the data
// directory ~/.pulsevane itself, which no rm of a file in it can take from
// a running instance (a deleted lock file, a database moved over), and, for
// earlier versions that know only it, on ~/.pulsevane/pulsevane.lock
// beside the database. Held from before the database is opened until the
// object goes (or the process ends, however it ends); the start-up repair
// may then take every open record as one that an ended run left behind.
class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(InstanceLock&& o) noexcept;
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Takes the lock without waiting: kErrAlreadyRunning while another holder
  // has it (another process, or another InstanceLock in this one).
  static utils::Result<InstanceLock> Take();

 private:
  explicit InstanceLock(utils::UniqueFd dir_fd) : dir_fd_(std::move(dir_fd)) {}
  // Closing a descriptor releases its lock; the lock file's goes first.
  utils::UniqueFd dir_fd_;
  utils::UniqueFd file_fd_;
};

// Runs the start-up repair and logs its outcome.
void ResolveUnknownEndTime(const comm::Context& ctx, Query& q);

// InitializeQuery then ResolveUnknownEndTime. On failure it logs "Failed to
// initialize DB." and returns the error; the entry then ends with status 1.
// The caller holds the InstanceLock.
utils::Result<std::shared_ptr<Query>> InitializeDb(const comm::Context& ctx);

}  // namespace pulsevane::db
