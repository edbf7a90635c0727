#pragma once
// Name lookups for the web client, the probe and the diagnosis checks.
//
// A numeric host needs no lookup. A name is looked up with the system's
// resolver on the abandonable worker (comm/offload.h), so the caller's time
// limit covers the lookup too: a resolver that never answers delays neither
// this caller past its limit nor any other lookup or probe.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "comm/context.h"
#include "utils/error.h"

namespace pulsevane::webclient {

// The addresses of host (a name, or a numeric IPv4/IPv6 address without
// brackets) with `port`. Fails with "lookup <host>: <why>"; the time limit
// or end of ctx gives "i/o timeout" or "operation was canceled".
boost::asio::awaitable<utils::Result<std::vector<boost::asio::ip::tcp::endpoint>>> LookupTcp(const comm::Context& ctx,
                                                                                             const std::string& host,
                                                                                             std::uint16_t port);

}  // namespace pulsevane::webclient
