#pragma once
// IcmpPing: does a host answer an ICMP echo request? The outage diagnostics
// use it on the default gateway. It needs no administrator rights: it uses
// the kernel's unprivileged ICMP datagram sockets ("ping sockets"), which
// exchange ICMP messages without their IP header and are open to the groups
// in net.ipv4.ping_group_range (which covers IPv6 as well).
//
// The echo messages are those of RFC 792 (IPv4) and RFC 4443 (IPv6). Their
// encoding and decoding, and the attempt loop, are kept apart from the socket
// so that tests can drive them with built messages.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "comm/context.h"
#include "utils/error.h"

namespace pulsevane::connmon {

// The error identity for "the system does not admit this user to
// unprivileged ICMP sockets" (socket() failing with EACCES or EPERM).
inline constexpr utils::ErrorId kErrIcmpNotPermitted{"unprivileged ICMP sockets are not permitted for this user"};

// Sends one echo request to `address` (4 bytes, or 16; an IPv4-mapped
// 16-byte address is pinged over IPv4) and waits up to `timeout` for an echo
// reply. Only an unrelated ICMP message arriving in that time uses up one of
// `attempts` and sends the request again; one silent wait ends the probe, so
// it usually lasts at most one `timeout`. The end of ctx ends a wait under
// way at once, and no request is sent after it.
//
// reachable true when an echo reply arrived; an error only when the probe
// could not run: an address that is neither 4 nor 16 bytes, a socket that
// cannot be opened (kErrIcmpNotPermitted when the system refuses this user
// unprivileged ICMP), a request that cannot be sent (no route to the host).
// Silence, an unreadable answer, attempts of 0 or a context that has ended
// give false without an error.
//
// Runs on the calling coroutine's executor, which must run one handler at a
// time (a strand), and holds no thread while it waits. Each call opens its
// own socket and shares nothing.
boost::asio::awaitable<utils::Result<bool>> IcmpPing(comm::Context ctx, std::vector<std::uint8_t> address,
                                                     std::chrono::nanoseconds timeout, int attempts);

// --- The pieces IcmpPing is made of, for tests. ---

enum class IcmpFamily { kIpv4, kIpv6 };

// The family `address` is pinged over: IPv4 for 4 bytes or an IPv4-mapped
// 16-byte address (::ffff:a.b.c.d), IPv6 for any other 16 bytes; an error
// for any other length.
utils::Result<IcmpFamily> PingFamily(std::span<const std::uint8_t> address);

inline constexpr std::size_t kEchoRequestSize = 8;
// Answers are read into a buffer of this size; longer ones are cut short.
inline constexpr std::size_t kEchoReadBufferSize = 1500;

// An echo request without data: type 8 (IPv4) or 128 (IPv6), code 0, the
// identifier and sequence number in network byte order. The IPv4 checksum is
// computed here; the ICMPv6 checksum covers a pseudo-header only the kernel
// knows, so it is left 0 for the kernel to fill in.
std::array<std::uint8_t, kEchoRequestSize> EncodeEchoRequest(IcmpFamily family, std::uint16_t identifier,
                                                             std::uint16_t sequence);

enum class EchoAnswer {
  kReply,       // an echo reply of the family
  kOther,       // some other ICMP message
  kUnparsable,  // too short to be an ICMP message (or an echo reply)
};

// Classifies one message read from a ping socket of `family` (ICMP header
// first, no IP header). An echo reply is type 0 for IPv4 and 129 for IPv6;
// its identifier, sequence number and sender are not compared, because the
// kernel already hands a ping socket only the replies to its own requests
// (and rewrites the identifier it sends).
EchoAnswer ParseEchoReply(IcmpFamily family, std::span<const std::uint8_t> message);

// What the attempt loop needs from an ICMP socket.
class EchoEndpoint {
 public:
  virtual ~EchoEndpoint() = default;
  // Sends the request to the probed host.
  virtual utils::Status Send(std::span<const std::uint8_t> request) = 0;
  // Waits at most `timeout` for one message and reads it into `buffer`; its
  // length, or none when nothing arrived in time, the read failed or ctx
  // ended first. Runs on the caller's executor; `buffer` outlives the wait.
  virtual boost::asio::awaitable<std::optional<std::size_t>> Receive(comm::Context ctx, std::span<std::uint8_t> buffer,
                                                                     std::chrono::nanoseconds timeout) = 0;
};

// The attempt loop of IcmpPing over an open endpoint: before each send it
// stops (false) when no attempts are left or the context has ended; after
// each send it waits for one message, and only an unrelated ICMP message
// leads to another attempt. The endpoint and `request` outlive the call.
boost::asio::awaitable<utils::Result<bool>> RunEchoAttempts(comm::Context ctx, IcmpFamily family,
                                                            EchoEndpoint& endpoint,
                                                            std::span<const std::uint8_t> request,
                                                            std::chrono::nanoseconds timeout, int attempts);

}  // namespace pulsevane::connmon
