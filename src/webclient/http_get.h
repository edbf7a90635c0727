#pragma once
// One HTTP or HTTPS GET: a fresh, direct connection (no proxy, no reuse),
// no redirects followed, and one time limit over the whole exchange
// including the body. Used by the connectivity probe, the captive-portal
// check and the network monitor.
//
// HTTPS trusts the system's authorities, verifies the server's certificate
// against the host of the URL (its IP address for a numeric host) and asks
// for TLS 1.2 at least. A certificate that fails verification fails the
// request like a connection that is refused.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "comm/blocking.h"
#include "comm/context.h"
#include "utils/error.h"
#include "utils/http_headers.h"

namespace pulsevane::webclient {

// The exchange failed before a response head arrived (refused, unreachable,
// TLS handshake or certificate refused, time limit, cancelled, malformed
// answer).
inline constexpr utils::ErrorId kErrNoResponse{"no response"};
// A response head arrived but its body could not be read in full.
inline constexpr utils::ErrorId kErrBodyRead{"reading the body failed"};
// The URL is not one this client can fetch.
inline constexpr utils::ErrorId kErrBadUrl{"bad URL"};

struct HttpGetResult {
  unsigned status = 0;
  std::string body;
  // The body went on past body_limit; `body` holds only its start.
  bool truncated = false;
};

struct HttpGetOptions {
  std::chrono::nanoseconds timeout = std::chrono::seconds(2);
  // Bytes of body read at most; a longer body is not an error, the answer
  // comes back truncated. Callers that only ask whether there is a body at
  // all read one byte.
  std::size_t body_limit = 1024 * 1024;
  // An authority trusted besides the system's for HTTPS: the path of a PEM
  // file, for tests with a server of their own. The caller keeps the text
  // alive until the request ends. Other requests are not affected.
  const char* ca_file = nullptr;
};
// Passed by value to a coroutine, often braced (see comm/blocking.h).
static_assert(comm::kSafeCoroutineArgument<HttpGetOptions>);

// Runs on the calling coroutine's executor, which must run one handler at a
// time (a strand). The time limit covers the whole exchange, the name lookup
// and the TLS handshake included. The "Host" header and the request target come from the URL;
// `headers` are added as given.
boost::asio::awaitable<utils::Result<HttpGetResult>> HttpGet(const comm::Context& ctx, std::string_view url,
                                                              const utils::HttpHeaders& headers,
                                                              HttpGetOptions options = {});

// Whether HttpGet can fetch `url` (an http or https URL with a host).
bool CanFetch(std::string_view url);

// Whether `url` can be parsed as a URL at all (a request can be built for
// it). An empty text counts as parseable, as it names no resource yet.
utils::Status ValidateUrl(std::string_view url);

}  // namespace pulsevane::webclient
