/*
 * Pings one host with ICMP echo requests over the kernel's unprivileged ping sockets. IcmpPing
 * picks the family from the address length and opens a PingSocket bound to the wildcard address.
 * It encodes one request and hands the request and socket to RunEchoAttempts. That loop sends the
 * request, waits with Receive and classifies each message with ParseEchoReply, resending the
 * unchanged request only after an unrelated message. PingSocket implements EchoEndpoint: it
 * combines non-blocking reads with an asio wait on readability, a deadline timer and the context.
 */
#include "connmon/icmp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "comm/cancellation.h"
#include "platform/ping_socket.h"
#include "connmon/shared.h"

namespace pulsevane::connmon {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// ICMP message types of RFC 792 and RFC 4443; ParseEchoReply compares the first byte of a message
// with the reply type of its family.
constexpr std::uint8_t kIPv4EchoRequest = 8;
constexpr std::uint8_t kIPv4EchoReply = 0;
constexpr std::uint8_t kIPv6EchoRequest = 128;
constexpr std::uint8_t kIPv6EchoReply = 129;
// Type, code and checksum: the part every ICMP message has.
constexpr std::size_t kIcmpHeaderSize = 4;

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// The Internet checksum (RFC 1071): the ones' complement of the ones'
// complement sum of the 16-bit big-endian words.
std::uint16_t InternetChecksum(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  // Each pair of bytes is one big-endian word, summed in 32 bits so that carries pile up above bit
  // 15 and are folded back below.
  for (; i + 1 < data.size(); i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word, e.g. 0xAB adds 0xAB00.
  if (i < data.size()) sum += static_cast<std::uint32_t>(data[i] << 8);
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  // Example: 08 00 00 00 12 34 00 01 sums to 0x0800 + 0x1234 + 0x0001 = 0x1A35, whose complement
  // is 0xE5CA.
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

// Ten zero bytes then ff ff (::ffff:a.b.c.d); the IPv4 address is the last four bytes.
bool IsIpv4Mapped(std::span<const std::uint8_t> address) {
  return address.size() == 16 && std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         address[10] == 0xff && address[11] == 0xff;
}

// The first instant `timeout` after now, without overflowing for huge ones.
Clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  const auto now = Clock::now();
  // A timeout of zero or less makes Receive try one read and give up if nothing is waiting.
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  // Compared against the headroom left before max rather than added, since now + timeout could
  // overflow the clock's signed count.
  if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// A ping socket bound to the wildcard address, sending to one host, waited
// on with the calling coroutine's executor.
class PingSocket final : public EchoEndpoint {
 public:
  static utils::Result<std::unique_ptr<PingSocket>> Open(const asio::any_io_executor& ex, IcmpFamily family,
                                                         std::span<const std::uint8_t> address) {
    // Both addresses live in sockaddr_storage so one member type serves either family; `length`
    // tells the kernel which struct is inside.
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t length = 0;
    if (family == IcmpFamily::kIpv4) {
      length = sizeof(sockaddr_in);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_addr.s_addr = htonl(INADDR_ANY);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      // last(4) is the IPv4 address both for a 4-byte address and for an IPv4-mapped 16-byte one.
      std::memcpy(&to.sin_addr, address.last(4).data(), 4);
      std::memcpy(&local, &any, sizeof any);
      std::memcpy(&remote, &to, sizeof to);
    } else {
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

    auto fd = platform::OpenPingSocket(family == IcmpFamily::kIpv4 ? platform::PingSocketFamily::kIPv4
                                                                   : platform::PingSocketFamily::kIPv6);
    // EACCES and EPERM get their own error identity so callers can tell a refused user from other
    // failures.
    if (!fd) {
      const int err = fd.error().value();
      // The system refuses ping sockets to users it does not admit with
      // EACCES.
      if (err == EACCES || err == EPERM) return utils::Fail(utils::Error(kErrIcmpNotPermitted, ErrnoText(err)));
      return utils::Fail(ErrnoText(err));
    }
    if (::bind(fd->Get(), reinterpret_cast<const sockaddr*>(&local), length) != 0) {
      return utils::Fail(ErrnoText(errno));
    }
    boost::system::error_code ec;
    asio::posix::stream_descriptor descriptor(ex);
    descriptor.assign(fd->Get(), ec);
    if (ec) return utils::Fail(ec.message());
    fd->Release();  // the descriptor owns it now
    return std::unique_ptr<PingSocket>(new PingSocket(std::move(descriptor), remote, length));
  }

  // Only an interrupted call is retried; any other failure, such as no route to the host, ends the
  // probe with an error.
  utils::Status Send(std::span<const std::uint8_t> request) override {
    for (;;) {
      if (::sendto(descriptor_.native_handle(), request.data(), request.size(), 0,
                   reinterpret_cast<const sockaddr*>(&remote_), remote_length_) >= 0) {
        return {};
      }
      if (errno != EINTR) return utils::Fail(ErrnoText(errno));
    }
  }

  // The timer is set once, before the loop, so the deadline bounds the whole call and not each
  // wait.
  asio::awaitable<std::optional<std::size_t>> Receive(comm::Context ctx, std::span<std::uint8_t> buffer,
                                                      std::chrono::nanoseconds timeout) override {
    namespace exp = asio::experimental;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_at(DeadlineAfter(timeout));
    comm::ContextCancellation cancel(ctx, ex);
    for (;;) {
      // The socket does not block: a read finds a message or EAGAIN.
      const ssize_t n = ::recv(descriptor_.native_handle(), buffer.data(), buffer.size(), 0);
      if (n >= 0) co_return static_cast<std::size_t>(n);
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) co_return std::nullopt;
      // Checked before waiting, so a passed deadline or an ended context never starts another
      // wait.
      if (ctx.Done() || timer.expiry() <= asio::steady_timer::clock_type::now()) co_return std::nullopt;
      // Readable, the deadline or the end of ctx, whichever comes first; the
      // group cancels the other wait and completes once both have ended.
      auto group = exp::make_parallel_group(
          descriptor_.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred),
          timer.async_wait(asio::deferred));
      [[maybe_unused]] auto [order, read_ec, timer_ec] =
          co_await group.async_wait(exp::wait_for_one(), cancel(kTuple));
      // order[0] is the index of the first wait to finish; 0 means the socket became readable, and
      // the loop reads again. A readable wakeup whose read finds EAGAIN waits again against the
      // same deadline.
      if (ctx.Done() || order[0] != 0 || read_ec) co_return std::nullopt;
    }
  }

 private:
  PingSocket(asio::posix::stream_descriptor descriptor, const sockaddr_storage& remote, socklen_t remote_length)
      : descriptor_(std::move(descriptor)), remote_(remote), remote_length_(remote_length) {}

  asio::posix::stream_descriptor descriptor_;
  sockaddr_storage remote_;
  socklen_t remote_length_;
};

}  // namespace

// Mapped addresses are tested first so that 16 bytes of the form ::ffff:a.b.c.d go over IPv4 and
// not IPv6.
utils::Result<IcmpFamily> PingFamily(std::span<const std::uint8_t> address) {
  if (address.size() == 4 || IsIpv4Mapped(address)) return IcmpFamily::kIpv4;
  if (address.size() == 16) return IcmpFamily::kIpv6;
  return utils::Fail("invalid IP address length " + std::to_string(address.size()) + " (want 4 or 16 bytes)");
}

std::array<std::uint8_t, kEchoRequestSize> EncodeEchoRequest(IcmpFamily family, std::uint16_t identifier,
                                                             std::uint16_t sequence) {
  // The checksum bytes start at zero because the checksum is computed over the message with that
  // field zeroed.
  std::array<std::uint8_t, kEchoRequestSize> m{
      family == IcmpFamily::kIpv4 ? kIPv4EchoRequest : kIPv6EchoRequest,
      0,  // code
      0,
      0,  // checksum
      static_cast<std::uint8_t>(identifier >> 8),
      static_cast<std::uint8_t>(identifier & 0xff),
      static_cast<std::uint8_t>(sequence >> 8),
      static_cast<std::uint8_t>(sequence & 0xff),
  };
  if (family == IcmpFamily::kIpv4) {
    // Example: identifier 0x1234 and sequence 1 over IPv4 give 08 00 E5 CA 12 34 00 01.
    const std::uint16_t sum = InternetChecksum(m);
    m[2] = static_cast<std::uint8_t>(sum >> 8);
    m[3] = static_cast<std::uint8_t>(sum & 0xff);
  }
  return m;
}

EchoAnswer ParseEchoReply(IcmpFamily family, std::span<const std::uint8_t> message) {
  if (message.size() < kIcmpHeaderSize) return EchoAnswer::kUnparsable;
  const std::uint8_t reply_type = family == IcmpFamily::kIpv4 ? kIPv4EchoReply : kIPv6EchoReply;
  // The type is tested before the full length, so a 6-byte message of another type is kOther while
  // a 6-byte echo reply is kUnparsable.
  if (message[0] != reply_type) return EchoAnswer::kOther;
  // An echo reply carries at least its identifier and sequence number.
  if (message.size() < kEchoRequestSize) return EchoAnswer::kUnparsable;
  return EchoAnswer::kReply;
}

asio::awaitable<utils::Result<bool>> RunEchoAttempts(comm::Context ctx, IcmpFamily family, EchoEndpoint& endpoint,
                                                     std::span<const std::uint8_t> request,
                                                     std::chrono::nanoseconds timeout, int attempts) {
  std::array<std::uint8_t, kEchoReadBufferSize> buffer{};
  // With attempts at 0 or below, false comes back before anything is sent.
  for (int left = attempts;; --left) {
    if (left <= 0 || ctx.Done()) co_return false;
    if (auto sent = endpoint.Send(request); !sent) co_return utils::Fail(std::move(sent.error()));
    const auto n = co_await endpoint.Receive(ctx, buffer, timeout);
    // Silence ends the probe: a host that did not answer this request will
    // not answer the next one either.
    if (!n) co_return false;
    // The min keeps the span inside the buffer even if Receive reports more bytes than it holds.
    switch (ParseEchoReply(family, std::span<const std::uint8_t>(buffer).first(std::min(*n, buffer.size())))) {
      case EchoAnswer::kReply:
        co_return true;
      case EchoAnswer::kUnparsable:
        co_return false;
      case EchoAnswer::kOther:
        break;  // not an answer to us: ask again
    }
  }
}

asio::awaitable<utils::Result<bool>> IcmpPing(comm::Context ctx, std::vector<std::uint8_t> address,
                                              std::chrono::nanoseconds timeout, int attempts) {
  const auto family = PingFamily(address);
  if (!family) co_return utils::Fail(family.error());
  // Open copies the address bytes into its sockaddr, so `address` need not outlive the socket.
  auto socket = PingSocket::Open(co_await asio::this_coro::executor, *family, address);
  if (!socket) co_return utils::Fail(std::move(socket.error()));
  // The kernel replaces the identifier with the socket's own; it is set
  // anyway so that the request is well-formed on its own.
  const auto request = EncodeEchoRequest(*family, static_cast<std::uint16_t>(::getpid() & 0xffff), 1);
  co_return co_await RunEchoAttempts(ctx, *family, **socket, request, timeout, attempts);
}

}  // namespace pulsevane::connmon
