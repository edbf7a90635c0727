#pragma once
// The steps of reading a request that need no socket: the server's session
// applies them to every request Beast's parser hands it.

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/routes/http.h"

namespace pulsevane::api::routes {

// Splits the request target into its decoded path and query pairs (into
// req.path and req.query). Pairs whose escapes are broken, or whose key
// holds a ';', are dropped. An absolute-form target ("http://host:port/path")
// names the server it is meant for: its authority goes to `authority`, and
// the caller lets it stand for the Host header, as HTTP/1.1 asks. False when
// the target is neither form or its path's escapes are broken.
bool ParseTarget(std::string_view target, Request& req, std::optional<std::string>& authority);

// Whether the head frames its request as every HTTP/1.1 reader would: one
// Host at most, and a Transfer-Encoding only as the single coding "chunked"
// of an HTTP/1.1 request. Beast's parser takes "gzip, chunked" as chunked
// and "gzip" alone as no body at all (its bytes would then pass for the next
// request), so such heads are refused before any body is read.
bool SoundHead(const boost::beast::http::request_header<>& head);

}  // namespace pulsevane::api::routes
