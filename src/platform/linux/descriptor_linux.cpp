/*
 * Linux versions of the descriptor queries: FIONREAD for unread socket bytes, and a non-blocking
 * flock for the exclusive lock.
 */
#include <sys/file.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "platform/descriptor.h"

namespace pulsevane::platform {

std::size_t UnreadBytes(int fd) {
  int n = 0;
  // A failed ioctl and a negative count both give 0.
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::expected<bool, std::error_code> TryLockExclusive(int fd) {
  int rc = 0;
  // Retried while a signal interrupts the call.
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

}  // namespace pulsevane::platform
