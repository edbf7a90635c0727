#include "connmon/icmp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace pulsevane::connmon {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kIPv4EchoRequest = 8;
constexpr std::uint8_t kIPv4EchoReply = 0;
constexpr std::uint8_t kIPv6EchoRequest = 128;
constexpr std::uint8_t kIPv6EchoReply = 129;
// Type, code and checksum: the part every ICMP message has.
constexpr std::size_t kICMPHeaderSize = 4;

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// The Internet checksum (RFC 1071): the ones' complement of the ones'
// complement sum of the 16-bit big-endian words.
std::uint16_t InternetChecksum(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (i < data.size()) sum += static_cast<std::uint32_t>(data[i] << 8);
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

bool IsIPv4Mapped(std::span<const std::uint8_t> address) {
  return address.size() == 16 && std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         address[10] == 0xff && address[11] == 0xff;
}

// The first instant `timeout` after now, without overflowing for huge ones.
Clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  const auto now = Clock::now();
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// An unprivileged ICMP socket bound to the wildcard address, sending to one
// host.
class PingSocket final : public EchoEndpoint {
 public:
  static utils::Result<PingSocket> Open(ICMPFamily family, std::span<const std::uint8_t> address) {
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t length = 0;
    int domain = 0;
    int protocol = 0;
    if (family == ICMPFamily::IPv4) {
      domain = AF_INET;
      protocol = IPPROTO_ICMP;
      length = sizeof(sockaddr_in);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_addr.s_addr = htonl(INADDR_ANY);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr, address.last(4).data(), 4);
      std::memcpy(&local, &any, sizeof any);
      std::memcpy(&remote, &to, sizeof to);
    } else {
      domain = AF_INET6;
      protocol = IPPROTO_ICMPV6;
      length = sizeof(sockaddr_in6);
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      any.sin6_addr = in6addr_any;
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      std::memcpy(&to.sin6_addr, address.data(), 16);
      std::memcpy(&local, &any, sizeof any);
      std::memcpy(&remote, &to, sizeof to);
    }

    FileDescriptor fd(::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, protocol));
    if (fd.get() < 0) {
      const int err = errno;
      // The kernel refuses ping sockets to users outside
      // net.ipv4.ping_group_range with EACCES.
      if (err == EACCES || err == EPERM) return utils::Fail(utils::Error(ErrICMPNotPermitted, ErrnoText(err)));
      return utils::Fail(ErrnoText(err));
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), length) != 0) return utils::Fail(ErrnoText(errno));
    return PingSocket(std::move(fd), remote, length);
  }

  utils::Status Send(std::span<const std::uint8_t> request) override {
    for (;;) {
      if (::sendto(fd_.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&remote_),
                   remote_length_) >= 0) {
        return {};
      }
      if (errno != EINTR) return utils::Fail(ErrnoText(errno));
    }
  }

  std::optional<std::size_t> Receive(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) override {
    const auto deadline = DeadlineAfter(timeout);
    for (;;) {
      // poll counts whole milliseconds: round up so that it never returns
      // before the deadline, and wait in pieces when the rest is too long.
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      const int wait_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(rest.count(), 0, INT_MAX));
      pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
      const int ready = ::poll(&p, 1, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (ready == 0) {
        if (Clock::now() >= deadline) return std::nullopt;
        continue;
      }
      const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    }
  }

 private:
  PingSocket(FileDescriptor fd, const sockaddr_storage& remote, socklen_t remote_length)
      : fd_(std::move(fd)), remote_(remote), remote_length_(remote_length) {}

  FileDescriptor fd_;
  sockaddr_storage remote_;
  socklen_t remote_length_;
};

}  // namespace

utils::Result<ICMPFamily> PingFamily(std::span<const std::uint8_t> address) {
  if (address.size() == 4 || IsIPv4Mapped(address)) return ICMPFamily::IPv4;
  if (address.size() == 16) return ICMPFamily::IPv6;
  return utils::Fail("invalid IP address length " + std::to_string(address.size()) + " (want 4 or 16 bytes)");
}

std::array<std::uint8_t, kEchoRequestSize> EncodeEchoRequest(ICMPFamily family, std::uint16_t identifier,
                                                             std::uint16_t sequence) {
  std::array<std::uint8_t, kEchoRequestSize> m{
      family == ICMPFamily::IPv4 ? kIPv4EchoRequest : kIPv6EchoRequest,
      0,  // code
      0,
      0,  // checksum
      static_cast<std::uint8_t>(identifier >> 8),
      static_cast<std::uint8_t>(identifier & 0xff),
      static_cast<std::uint8_t>(sequence >> 8),
      static_cast<std::uint8_t>(sequence & 0xff),
  };
  if (family == ICMPFamily::IPv4) {
    const std::uint16_t sum = InternetChecksum(m);
    m[2] = static_cast<std::uint8_t>(sum >> 8);
    m[3] = static_cast<std::uint8_t>(sum & 0xff);
  }
  return m;
}

EchoAnswer ParseEchoReply(ICMPFamily family, std::span<const std::uint8_t> message) {
  if (message.size() < kICMPHeaderSize) return EchoAnswer::Unparsable;
  const std::uint8_t reply_type = family == ICMPFamily::IPv4 ? kIPv4EchoReply : kIPv6EchoReply;
  if (message[0] != reply_type) return EchoAnswer::Other;
  // An echo reply carries at least its identifier and sequence number.
  if (message.size() < kEchoRequestSize) return EchoAnswer::Unparsable;
  return EchoAnswer::Reply;
}

utils::Result<bool> RunEchoAttempts(const comm::Context& ctx, ICMPFamily family, EchoEndpoint& endpoint,
                                    std::span<const std::uint8_t> request, std::chrono::nanoseconds timeout,
                                    int attempts) {
  std::array<std::uint8_t, kEchoReadBufferSize> buffer{};
  for (int left = attempts;; --left) {
    if (left <= 0 || ctx.Done()) return false;
    if (auto sent = endpoint.Send(request); !sent) return utils::Fail(std::move(sent.error()));
    const auto n = endpoint.Receive(buffer, timeout);
    // Silence ends the probe: a host that did not answer this request will
    // not answer the next one either.
    if (!n) return false;
    switch (ParseEchoReply(family, std::span<const std::uint8_t>(buffer).first(std::min(*n, buffer.size())))) {
      case EchoAnswer::Reply:
        return true;
      case EchoAnswer::Unparsable:
        return false;
      case EchoAnswer::Other:
        break;  // not an answer to us: ask again
    }
  }
}

utils::Result<bool> ICMPPing(const comm::Context& ctx, std::span<const std::uint8_t> address,
                             std::chrono::nanoseconds timeout, int attempts) {
  const auto family = PingFamily(address);
  if (!family) return utils::Fail(family.error());
  auto socket = PingSocket::Open(*family, address);
  if (!socket) return utils::Fail(std::move(socket.error()));
  // The kernel replaces the identifier with the socket's own; it is set
  // anyway so that the request is well-formed on its own.
  const auto request = EncodeEchoRequest(*family, static_cast<std::uint16_t>(::getpid() & 0xffff), 1);
  return RunEchoAttempts(ctx, *family, *socket, request, timeout, attempts);
}

}  // namespace pulsevane::connmon
