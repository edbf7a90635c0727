#include "db/init.h"
#include "db/sqlite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "utils/locations.h"
#include "db/log.h"

namespace pulsevane::db {

using utils::Fail;

utils::Status createDBFile(const std::string& filename) {
  const auto slash = filename.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = utils::MkdirAll(filename.substr(0, slash), 0770); !made) return made;
  }
  const int fd = ::open(filename.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return Fail("open " + filename + ": " + std::strerror(errno));
  }
  ::close(fd);
  return {};
}

utils::Result<std::shared_ptr<Query>> initializeQuery(const comm::Context& ctx) {
  auto path = utils::FullDBFileName();
  if (!path) return Fail(path.error());
  const bool existed = utils::IsFileExists(*path);
  if (!existed) {
    if (auto made = createDBFile(*path); !made) return Fail(made.error());
  }
  // A file that is not a database fails here, before anything is written.
  auto q = Query::New(ctx, sqlite::FileURI(*path));
  if (!q) return q;
  // The schema and its rows come in one transaction, so a start that is
  // killed part-way leaves none of it, and the next start makes all of it.
  // A file that lacks some of it (such a start by an older version) is
  // completed the same way; what it has is left as it is.
  auto added = (*q)->CompleteSchema(ctx, config::CfgStore.Get());
  if (!added) return Fail(added.error());
  if (existed && !added->empty()) {
    std::string names;
    for (const auto& a : *added) names += (names.empty() ? "" : ",") + a;
    Log().Warn("Completed the database schema.", {{"added", names}});
  }
  // Lets period reads skip old rows. Purely additive: without it everything
  // still works, so a failure (a read-only file from before the index) only
  // costs speed.
  if (auto r = (*q)->CreateOutageIndex(ctx); !r) Log().Warn("Failed to create outage index.", {{"error", r.error()}});
  return q;
}

InstanceLock::InstanceLock(InstanceLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

utils::Result<InstanceLock> InstanceLock::Take() {
  auto path = utils::fullFileName("pulsevane.lock");
  if (!path) return Fail(path.error());
  int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // flock needs no write access: a lock file that exists is enough, also in
  // a data directory that is read-only for now.
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + *path + ": " + std::strerror(errno));
  InstanceLock lock(fd);
  int rc = 0;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return Fail(ErrAlreadyRunning);
    return Fail("lock " + *path + ": " + std::strerror(errno));
  }
  return lock;
}

void resolveUnknownEndTime(const comm::Context& ctx, Query& q) {
  auto counts = q.ResolveUnknownEndTimes(ctx);
  if (!counts) {
    Log().Error("Failed to resolve unknown record end times.", {{"error", counts.error()}});
    return;
  }
  Log().Info("Resolved unknown record end times.", {{"outages", counts->first}, {"sessions", counts->second}});
}

utils::Result<std::shared_ptr<Query>> initializeDB(const comm::Context& ctx) {
  auto q = initializeQuery(ctx);
  if (!q) {
    Log().Error("Failed to initialize DB.", {{"error", q.error()}});
    return q;
  }
  resolveUnknownEndTime(ctx, **q);
  return q;
}

}  // namespace pulsevane::db
