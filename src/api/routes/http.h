#pragma once
// What a handler sees of an HTTP exchange, and the answer forms every
// handler shares.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "comm/blocking.h"
#include "comm/context.h"

namespace pulsevane::api::routes {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The message of every internal failure.
inline constexpr std::string_view kInternalError =
    "The server encountered an internal error and was unable to complete your request";

struct Request {
  http::verb method = http::verb::unknown;
  std::string method_text;  // as received
  std::string target;       // the request URI as received, query string included
  std::string path;         // percent-decoded, not cleaned
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  http::fields headers;
  std::string body;
  unsigned local_port = 0;  // the port the server listens on
  // Ends when the client goes away or the server stops serving the request.
  comm::Context ctx;

  bool Has(std::string_view key) const;
  // The first value of key, if the key is present.
  std::optional<std::string> First(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
};

// How a handler answers: once with Send, or as a stream (StartStream, then
// WriteChunk any number of times, each leaving at once). Write failures are
// not reported: a client that has gone is noticed through Request::ctx.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual asio::awaitable<void> Send(http::status status, http::fields headers, std::string body) = 0;
  virtual asio::awaitable<void> StartStream(http::fields headers) = 0;
  virtual asio::awaitable<void> WriteChunk(std::string data) = 0;
  virtual bool Sent() const = 0;
};

// The error form: the message and a line feed as text/plain; charset=utf-8,
// with X-Content-Type-Options: nosniff.
asio::awaitable<void> SendError(ResponseWriter& w, http::status status, std::string_view message);
// 200, application/json, the JSON text and a line feed.
asio::awaitable<void> SendJSON(ResponseWriter& w, std::string json);

using comm::Blocking;

}  // namespace pulsevane::api::routes
