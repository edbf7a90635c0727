#pragma once
// The files served at the server root, built into the program image: the
// dashboard built from frontend/ (or, with PULSEVANE_DASHBOARD off, the
// placeholder page in src/app/webcontent); only the "frontend" sub-tree is
// served.

#include <vector>

#include "api/routes/file_tree.h"

namespace pulsevane::api::routes {
const std::vector<EmbeddedFile>& WebContentFiles();
}  // namespace pulsevane::api::routes
