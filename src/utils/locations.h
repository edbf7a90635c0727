#pragma once
// The application's file locations under the user's home directory.

#include <string>
#include <string_view>

#include "utils/error.h"

namespace pulsevane::utils {

// Full path of ~/.pulsevane/pulsevane.db. Fails when HOME is unset or empty or
// the data directory cannot be created.
Result<std::string> FullDbFileName();

// Full path of ~/.pulsevane/logs/pulsevane.log; falls back to the bare name
// "pulsevane.log" (the working directory) when that cannot be had.
std::string FullLogFileName();

// True unless asking for the file's status fails with "does not exist".
bool IsFileExists(const std::string& filename);

// ~/.pulsevane, created with mode 0770 (and any missing parents).
Result<std::string> FullAppDir();
// The data directory joined with filename.
Result<std::string> FullFileName(std::string_view filename);

// Creates dir and its missing parents; each directory it creates gets exactly
// `mode`, whatever the umask. An existing directory is left as it is.
Status MkdirAll(const std::string& dir, unsigned mode);

}  // namespace pulsevane::utils
