#pragma once
// Opening the database at start-up: create it on the first start, open an
// existing file as it is, and close the records an earlier run left open.

#include <memory>
#include <string>

#include "comm/context.h"
#include "db/query.h"

namespace pulsevane::db {

// Creates the file's directory (0770, with parents) and the file itself,
// exclusively, with mode 0666 less the umask. An existing file is fine.
utils::Status createDBFile(const std::string& filename);

// Opens ~/.pulsevane/pulsevane.db; on the first start creates it with the
// four tables, the schema_version row and the configuration row (the
// configuration store's current record). An existing file is used as it is,
// except that the outage index is added when it is missing.
utils::Result<std::shared_ptr<Query>> initializeQuery(const comm::Context& ctx);

// Runs the start-up repair and logs its outcome.
void resolveUnknownEndTime(const comm::Context& ctx, Query& q);

// initializeQuery then resolveUnknownEndTime. On failure it logs "Failed to
// initialize DB." and returns the error; the entry then ends with status 1.
utils::Result<std::shared_ptr<Query>> initializeDB(const comm::Context& ctx);

}  // namespace pulsevane::db
