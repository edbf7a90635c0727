#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/ping_socket.h"

namespace pulsevane::platform {

std::expected<utils::UniqueFd, std::error_code> OpenPingSocket(PingSocketFamily family) {
  const int domain = family == PingSocketFamily::kIPv4 ? AF_INET : AF_INET6;
  const int protocol = family == PingSocketFamily::kIPv4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  // Flags at creation: no window in which another thread's fork and exec
  // could inherit the socket.
  utils::UniqueFd fd(::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  return fd;
}

}  // namespace pulsevane::platform
