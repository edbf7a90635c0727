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
// too large to hold at once, in pieces of a body whose length is known
// (StartBody, then WriteBody until the body is complete).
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
  // The status and headers of an answer whose body is `length` bytes long
  // (it carries Content-Length, as Send's answers do). They leave with the
  // first piece: until then, nothing has been written.
  virtual asio::awaitable<void> StartBody(StatusCode status, Headers headers, std::uint64_t length) = 0;
  // Writes the next piece of the body and returns once the socket has taken
  // it, so a client that does not read holds up its own answer and never
  // more than one piece of it. False when the answer cannot go on (the
  // client has gone or stopped reading, or the pieces would exceed the
  // length): the handler stops, and the connection ends. Pieces that stop
  // short of the length end the connection too.
  virtual asio::awaitable<bool> WriteBody(std::string_view piece) = 0;
  virtual bool Sent() const = 0;
};

// The error form: the message and a line feed as text/plain; charset=utf-8,
// with X-Content-Type-Options: nosniff.
asio::awaitable<void> SendError(ResponseWriter& w, StatusCode status, std::string_view message);
// 200, application/json, the JSON text and a line feed.
asio::awaitable<void> SendJSON(ResponseWriter& w, std::string json);

using comm::Blocking;

}  // namespace pulsevane::api::routes
