/*
 * Turns a host and port into TCP endpoints. A numeric address is parsed and returned at once, with
 * no lookup. A name goes to the blocking getaddrinfo call through comm::Offload. When Offload
 * yields no answer, the context's error decides whether the failure reads as a timeout or a
 * cancellation. Every failure message begins "lookup <host>: ".
 */
#include "webclient/lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>

#include "comm/offload.h"

namespace pulsevane::webclient {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using Endpoints = std::vector<tcp::endpoint>;

// The system's resolver. Blocks; runs on a worker thread.
utils::Result<Endpoints> SystemResolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // No service is passed, so the results carry no port; the caller's port is attached as each
  // endpoint is built.
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // EAI_NONAME and EAI_NODATA both mean the name has no addresses, so they share the "no such
    // host" wording.
    const std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : ::gai_strerror(rc);
    return utils::Fail("lookup " + host + ": " + why);
  }
  Endpoints out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      out.emplace_back(asio::ip::address_v4(b), port);
    } else if (a->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id), port);
    }
  }
  ::freeaddrinfo(found);
  // Entries of other families are skipped, so a result with no IPv4 or IPv6 entry fails like an
  // unknown name.
  if (out.empty()) return utils::Fail("lookup " + host + ": no such host");
  return out;
}

}  // namespace

asio::awaitable<utils::Result<Endpoints>> LookupTcp(const comm::Context& ctx, const std::string& host,
                                                    std::uint16_t port) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (!ec) co_return Endpoints{tcp::endpoint(addr, port)};
  auto resolve = [host, port] { return SystemResolve(host, port); };
  auto answer = co_await comm::Offload(ctx, resolve);
  // An empty answer means the offloaded lookup was abandoned; only a deadline gives "i/o timeout",
  // and any other end reads as cancelled.
  if (!answer) {
    const auto err = ctx.Err();
    const bool timeout = err && err->Is(comm::kErrDeadlineExceeded);
    co_return utils::Fail("lookup " + host + ": " + (timeout ? "i/o timeout" : "operation was canceled"));
  }
  co_return std::move(*answer);
}

}  // namespace pulsevane::webclient
