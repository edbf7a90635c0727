#include "db/init.h"
#include "db/sqlite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/descriptor.h"
#include "utils/locations.h"
#include "db/log.h"

namespace pulsevane::db {

using utils::Fail;

utils::Status CreateDbFile(const std::string& filename) {
  const auto slash = filename.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = utils::MkdirAll(filename.substr(0, slash), 0770); !made) return made;
  }
  const utils::UniqueFd fd(::open(filename.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) {
    if (errno == EEXIST) return {};
    return Fail("open " + filename + ": " + std::strerror(errno));
  }
  return {};
}

utils::Result<std::shared_ptr<Query>> InitializeQuery(const comm::Context& ctx) {
  auto path = utils::FullDbFileName();
  if (!path) return Fail(path.error());
  const bool existed = utils::IsFileExists(*path);
  if (!existed) {
    if (auto made = CreateDbFile(*path); !made) return Fail(made.error());
  }
  // Taken before the file is opened: should the path name another file
  // by the time it is opened, the first operation finds that out.
  auto id = sqlite::FileIdOf(*path);
  if (!id) return Fail(id.error());
  // A file that is not a database fails here, before anything is written.
  auto q = Query::New(ctx, sqlite::FileUri(*path));
  if (!q) return q;
  // The schema and its rows come in one transaction, so a start that is
  // killed part-way leaves none of it, and the next start makes all of it.
  // A file that lacks some of it (such a start by an older version) is
  // completed the same way; what it has is left as it is.
  auto added = (*q)->CompleteSchema(ctx, config::cfg_store.Get());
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
  // From here on, a file moved over this one (a backup put back) or its
  // deletion is followed: the next operation uses the file the path names.
  if (*id) (*q)->FollowFile(*path, **id, [p = *path] { return CreateDbFile(p); });
  return q;
}

InstanceLock::InstanceLock(InstanceLock&& o) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    file_fd_ = std::move(o.file_fd_);
    dir_fd_ = std::move(o.dir_fd_);
  }
  return *this;
}
InstanceLock::~InstanceLock() = default;

namespace {

// The lock without waiting: true when taken, false while another holds it.
utils::Result<bool> TryFlock(int fd, const std::string& path) {
  auto taken = platform::TryLockExclusive(fd);
  if (taken) return *taken;
  return Fail("lock " + path + ": " + taken.error().message());
}

}  // namespace

utils::Result<InstanceLock> InstanceLock::Take() {
  auto dir = utils::FullAppDir();
  if (!dir) return Fail(dir.error());
  // The lock that counts is on the data directory itself: no stray rm of a
  // file in it (the lock file, the database) can take it away from a
  // running instance, and it needs no write access. SQLite never locks the
  // directory, and its own locks on the database file stay out of the way.
  utils::UniqueFd dir_fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return Fail("open " + *dir + ": " + std::strerror(errno));
  InstanceLock lock(std::move(dir_fd));
  auto taken = TryFlock(lock.dir_fd_.Get(), *dir);
  if (!taken) return Fail(taken.error());
  if (!*taken) return Fail(kErrAlreadyRunning);

  // The lock file is what earlier versions lock; it is held as well, so
  // that they and this one still keep out of each other's way. It only
  // adds to the directory's lock: where it cannot be opened, that lock
  // alone counts.
  auto path = utils::FullFileName("pulsevane.lock");
  if (!path) return Fail(path.error());
  utils::UniqueFd fd(::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd && (errno == EACCES || errno == EROFS)) fd.Reset(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return lock;
  lock.file_fd_ = std::move(fd);
  auto file_taken = TryFlock(lock.file_fd_.Get(), *path);
  if (!file_taken) return Fail(file_taken.error());
  if (!*file_taken) return Fail(kErrAlreadyRunning);
  return lock;
}

void ResolveUnknownEndTime(const comm::Context& ctx, Query& q) {
  auto counts = q.ResolveUnknownEndTimes(ctx);
  if (!counts) {
    Log().Error("Failed to resolve unknown record end times.", {{"error", counts.error()}});
    return;
  }
  Log().Info("Resolved unknown record end times.", {{"outages", counts->first}, {"sessions", counts->second}});
}

utils::Result<std::shared_ptr<Query>> InitializeDb(const comm::Context& ctx) {
  auto q = InitializeQuery(ctx);
  if (!q) {
    Log().Error("Failed to initialize DB.", {{"error", q.error()}});
    return q;
  }
  ResolveUnknownEndTime(ctx, **q);
  return q;
}

}  // namespace pulsevane::db
