#pragma once
// What a handler sees of an HTTP exchange, and the answer forms every
// handler shares.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "comm/blocking.h"
#include "comm/context.h"
#include "utils/http_headers.h"

namespace pulsevane::api::routes {

namespace asio = boost::asio;

using Headers = utils::HttpHeaders;

// The request methods the handlers tell apart, matched exactly as received
// ("get" is kOther).
enum class Method { kGet, kHead, kPost, kPut, kDelete, kOptions, kPatch, kOther };
Method ParseMethod(std::string_view text);

// The answer statuses handlers and the server give.
enum class StatusCode : unsigned {
  kOk = 200,
  kMovedPermanently = 301,
  kNotModified = 304,
  kBadRequest = 400,
  kForbidden = 403,
  kNotFound = 404,
  kMethodNotAllowed = 405,
  kPayloadTooLarge = 413,
  kRequestHeaderFieldsTooLarge = 431,
  kInternalServerError = 500,
  kServiceUnavailable = 503,
};

// The message of every internal failure.
inline constexpr std::string_view kInternalError =
    "The server encountered an internal error and was unable to complete your request";

struct Request {
  Method method = Method::kOther;
  std::string method_text;  // as received
  std::string target;       // the request URI as received, query string included
  std::string path;         // percent-decoded, not cleaned
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  Headers headers;
  std::string body;
  unsigned local_port = 0;  // the port the server listens on
  // Ends when the client goes away or the server stops serving the request.
  comm::Context ctx;

  bool Has(std::string_view key) const;
  // The first value of key, if the key is present.
  std::optional<std::string> First(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
};

// How a handler answers: once with Send; as a stream (StartStream, then
// WriteChunk any number of times, each leaving at once); or, for an answer
// too large to hold at once, as a body made while it is sent (StartBody,
// then TryWriteBody, and Flush whenever the socket did not take it all).
//
// Every write waits while the client reads, and a client that takes nothing
// for the server's write limit loses its connection. Failures of Send and of
// the stream are not reported: a client that has gone is noticed through
// Request::ctx.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual asio::awaitable<void> Send(StatusCode status, Headers headers, std::string body) = 0;
  virtual asio::awaitable<void> StartStream(Headers headers) = 0;
  virtual asio::awaitable<void> WriteChunk(std::string data) = 0;
  // The status and headers of an answer whose length is not known when it
  // begins: over HTTP/1.1 its body goes in chunks, over HTTP/1.0 up to the
  // connection's close. They leave with the first piece: until then,
  // nothing has been written, and a failure may still be answered instead.
  virtual void StartBody(StatusCode status, Headers headers) = 0;
  // Writes as much of the next piece of the body as the socket takes at
  // once, without waiting, and keeps the rest: true when nothing is kept.
  // Otherwise Flush must follow before the next piece, so that a client
  // that does not read holds up its own answer and never more than one
  // piece of it.
  virtual bool TryWriteBody(std::string_view piece) = 0;
  // Writes what TryWriteBody kept, waiting while the client reads. False
  // when the answer cannot go on (the client has gone or stopped reading,
  // or it asked for the head alone): the handler stops.
  virtual asio::awaitable<bool> Flush() = 0;
  // The body cannot be completed (a read failed after its first piece has
  // gone): it ends without its last chunk and the connection closes, so
  // that the client sees it incomplete.
  virtual void Abandon() = 0;
  virtual bool Sent() const = 0;
};

// The error form: the message and a line feed as text/plain; charset=utf-8,
// with X-Content-Type-Options: nosniff.
asio::awaitable<void> SendError(ResponseWriter& w, StatusCode status, std::string_view message);
// 200, application/json, the JSON text and a line feed.
asio::awaitable<void> SendJson(ResponseWriter& w, std::string json);

using comm::Blocking;

}  // namespace pulsevane::api::routes
