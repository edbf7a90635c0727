/*
 * Resolves the application's paths under $HOME/.pulsevane. FullAppDir creates that directory
 * through MkdirAll on every call, which creates missing parents first and then forces the exact
 * mode on each directory it makes; the database and log names build on it, and the log name falls
 * back to the working directory instead of failing.
 */
#include "utils/locations.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pulsevane::utils {
namespace {

std::string Errno(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

}  // namespace

Status MkdirAll(const std::string& dir, unsigned mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // A path that exists but is not a directory fails as ENOTDIR.
    return Fail(Errno("mkdir", dir, ENOTDIR));
  }
  const auto slash = dir.find_last_of('/');
  // Recursion stops at a name with no slash or at the root, where slash is 0.
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(dir.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Lost a race with another creator: fine if it is a directory now.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Errno("mkdir", dir, err));
  }
  // mkdir's mode is masked by the umask; the directory must have exactly `mode`.
  if (::chmod(dir.c_str(), mode) != 0) return Fail(Errno("chmod", dir, errno));
  return {};
}

Result<std::string> FullAppDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
  std::string dir = std::string(home) + "/.pulsevane";
  if (auto made = MkdirAll(dir, 0770); !made) return Fail(made.error());
  return dir;
}

Result<std::string> FullFileName(std::string_view filename) {
  auto dir = FullAppDir();
  if (!dir) return dir;
  return *dir + "/" + std::string(filename);
}

Result<std::string> FullDbFileName() { return FullFileName("pulsevane.db"); }

std::string FullLogFileName() {
  auto dir = FullAppDir();
  // Any failure to get the data or logs directory falls back to the working directory.
  if (!dir) return "pulsevane.log";
  std::string logs = *dir + "/logs";
  if (!MkdirAll(logs, 0770)) return "pulsevane.log";
  return logs + "/pulsevane.log";
}

bool IsFileExists(const std::string& filename) {
  struct stat st{};
  if (::stat(filename.c_str(), &st) == 0) return true;
  // Errors other than ENOENT, such as a permission error, count as existing.
  return errno != ENOENT;
}

}  // namespace pulsevane::utils
