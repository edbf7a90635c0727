#pragma once
// Unprivileged ICMP echo sockets ("ping sockets"): datagram sockets that
// exchange ICMP messages without their IP header, open to users the system
// admits (on Linux the groups in net.ipv4.ping_group_range, which covers
// IPv6 as well). The kernel hands such a socket only the answers to its own
// requests and sets the echo identifier itself.

#include <expected>
#include <system_error>

#include "utils/unique_fd.h"

namespace pulsevane::platform {

enum class PingSocketFamily { kIPv4, kIPv6 };

// Opens a ping socket of `family`, non-blocking and closed on exec, not yet
// bound. The error is the system's: EACCES or EPERM when this user is not
// admitted to ping sockets. Any thread.
std::expected<utils::UniqueFd, std::error_code> OpenPingSocket(PingSocketFamily family);

}  // namespace pulsevane::platform
