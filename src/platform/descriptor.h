#pragma once
// What the core asks the system about a descriptor beyond POSIX: the bytes
// a socket holds unread, and a whole-file lock that goes with the process.

#include <cstddef>
#include <expected>
#include <system_error>

namespace pulsevane::platform {

// Bytes received on socket `fd` and not read yet; 0 when the system cannot
// tell. Any thread.
std::size_t UnreadBytes(int fd);

// Takes an exclusive advisory lock on the open file `fd` without waiting:
// true when taken, false while another open file description holds it. The
// lock lasts until the descriptor's last duplicate is closed or the process
// ends, however it ends. Any thread.
std::expected<bool, std::error_code> TryLockExclusive(int fd);

}  // namespace pulsevane::platform
