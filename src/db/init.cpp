#include "db/init.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  const std::string dsn = sqlite::FileURI(*path);
  if (utils::IsFileExists(*path)) {
    auto q = Query::New(ctx, dsn);
    if (!q) return q;
    // Files from before the index get it now; a file without the outages
    // table is left as it is (its queries report the problem).
    if (auto r = (*q)->CreateOutageIndex(ctx); !r) Log().Warn("Failed to create outage index.", {{"error", r.error()}});
    return q;
  }

  if (auto made = createDBFile(*path); !made) return Fail(made.error());
  auto q = Query::New(ctx, dsn);
  if (!q) return q;
  Query& query = **q;
  if (auto r = query.CreateOutageTable(ctx); !r) return Fail(r.error());
  if (auto r = query.CreateAppMetadataTable(ctx); !r) return Fail(r.error());
  if (auto r = query.CreateMonitorSessionTable(ctx); !r) return Fail(r.error());
  if (auto r = query.CreateOutageIndex(ctx); !r) return Fail(r.error());
  if (auto r = query.InsertMetadata(ctx, "schema_version", std::to_string(SchemaVersion)); !r) return Fail(r.error());
  if (auto r = query.CreateConfigTable(ctx, config::CfgStore.Get()); !r) return Fail(r.error());
  return q;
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
