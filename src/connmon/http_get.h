#pragma once
// One plain-HTTP GET for probing: a fresh, direct connection (no proxy, no
// reuse), no redirects followed, and one time limit over the whole exchange
// including the body. Used by the connectivity probe and the captive-portal
// check.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "comm/context.h"
#include "utils/error.h"

namespace pulsevane::connmon {

// The exchange failed before a response head arrived (refused, unreachable,
// time limit, cancelled, malformed answer).
inline constexpr utils::ErrorId ErrNoResponse{"no response"};
// A response head arrived but its body could not be read in full.
inline constexpr utils::ErrorId ErrBodyRead{"reading the body failed"};
// The URL is not one this client can fetch.
inline constexpr utils::ErrorId ErrBadURL{"bad URL"};

struct HttpGetResult {
  unsigned status = 0;
  std::string body;
};

struct HttpGetOptions {
  std::chrono::nanoseconds timeout = std::chrono::seconds(2);
  std::size_t body_limit = 1024 * 1024;
};

// Runs on the calling coroutine's executor. The "Host" header and the
// request target come from the URL; `headers` are added as given.
boost::asio::awaitable<utils::Result<HttpGetResult>> HttpGet(const comm::Context& ctx, std::string_view url,
                                                              const boost::beast::http::fields& headers,
                                                              HttpGetOptions options = {});

// Whether HttpGet can fetch `url` (a plain-HTTP URL with a host).
bool CanFetch(std::string_view url);

// Whether `url` can be parsed as a URL at all (a request can be built for
// it). An empty text counts as parseable, as it names no resource yet.
utils::Status ValidateURL(std::string_view url);

}  // namespace pulsevane::connmon
