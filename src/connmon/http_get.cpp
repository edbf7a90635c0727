/*
 * Fetches one URL over plain HTTP for probing. ParseTarget splits the URL into the host to
 * resolve, the port, the Host-header authority and the request target. HttpGet then resolves,
 * connects, writes a GET, reads the head and then the body, all under one deadline, and shuts the
 * socket down. Failure messages name the caller's context ending or the deadline in place of the
 * socket error text. CanFetch and ValidateURL only parse and open no connection.
 */
#include "connmon/http_get.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "comm/cancellation.h"
#include "connmon/lookup.h"

namespace pulsevane::connmon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using utils::Error;
using utils::Fail;

namespace {

// Each awaited operation returns its error code in a tuple instead of throwing, so every step
// checks its own result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  std::string host;  // for resolving (brackets removed)
  std::uint16_t port = 80;
  std::string authority;  // for the Host header
  std::string path;       // path and query
};

utils::Result<Target> ParseTarget(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return Fail(Error(ErrBadURL, "parse \"" + std::string(text) + "\": " + u.error().message()));
  const std::string scheme = u->scheme();
  if (scheme != "http") {
    return Fail(Error(ErrBadURL, "unsupported protocol scheme \"" + scheme + "\""));
  }
  Target t;
  t.host = u->encoded_host_address();
  if (t.host.starts_with('[') && t.host.ends_with(']')) t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return Fail(Error(ErrBadURL, "http: no Host in request URL"));
  if (u->has_port() && !u->port().empty()) {
    const auto port = u->port();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return Fail(Error(ErrBadURL, "parse \"" + std::string(text) + "\": invalid port \":" + std::string(port) + "\""));
    }
    t.port = static_cast<std::uint16_t>(value);
  }
  t.authority = u->encoded_authority();
  if (const auto at = t.authority.find('@'); at != std::string::npos) t.authority = t.authority.substr(at + 1);
  t.path = u->encoded_target();
  if (t.path.empty() || t.path[0] != '/') t.path = "/" + t.path;
  return t;
}

}  // namespace

bool CanFetch(std::string_view url) { return ParseTarget(url).has_value(); }

// Relative references pass as well, and empty text returns success before any parsing.
utils::Status ValidateURL(std::string_view url) {
  if (url.empty()) return {};
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return Fail(Error(ErrBadURL, "parse \"" + std::string(url) + "\": " + u.error().message()));
  return {};
}

asio::awaitable<utils::Result<HttpGetResult>> HttpGet(const comm::Context& ctx, std::string_view url,
                                                      const utils::HttpHeaders& headers, HttpGetOptions options) {
  auto target = ParseTarget(url);
  if (!target) co_return Fail(target.error());
  auto ex = co_await asio::this_coro::executor;

  // One context bounds the whole exchange: its end (the caller's context or
  // the time limit) cancels whatever operation is waiting.
  auto [limited, release] = comm::WithTimeout(ctx, options.timeout);
  // Runs the cancel function on every exit, including each early co_return below.
  struct Release {
    comm::CancelFunc& f;
    ~Release() { f(); }
  } release_on_exit{release};
  comm::ContextCancellation cancel(limited, ex);
  // The caller's context is checked first, so a caller cancellation is not reported as a timeout;
  // only when neither context has ended does the error code's own message appear.
  const auto failed = [&](const utils::ErrorId& id, const std::string& what, const beast::error_code& ec) {
    std::string why = ec.message();
    if (ctx.Done()) {
      why = "context canceled";
    } else if (limited.Done()) {
      why = "Client.Timeout exceeded while awaiting headers";
    }
    return Fail(Error(id, "Get \"" + std::string(url) + "\": " + what + why));
  };
  const auto aborted = make_error_code(asio::error::operation_aborted);

  auto endpoints = co_await LookupTCP(limited, target->host, target->port);
  if (!endpoints) {
    // A lookup that failed after the deadline passed is reported as a cancellation, not with the
    // resolver's error.
    if (limited.Done()) co_return failed(ErrNoResponse, "dial tcp: lookup " + target->host + ": ", aborted);
    co_return Fail(Error(ErrNoResponse, "Get \"" + std::string(url) + "\": dial tcp: " + endpoints.error().message()));
  }
  tcp::socket socket(ex);
  // Checked here so that a deadline that passed during the lookup does not start a connect.
  if (limited.Done()) co_return failed(ErrNoResponse, "dial tcp " + target->authority + ": ", aborted);
  auto [cec, ep] = co_await asio::async_connect(socket, *endpoints, cancel(kTuple));
  // A connect that succeeded after the deadline passed still fails.
  if (cec || limited.Done()) co_return failed(ErrNoResponse, "dial tcp " + target->authority + ": ", cec);

  http::request<http::empty_body> req{http::verb::get, target->path, 11};
  req.set(http::field::host, target->authority);
  for (const auto& [name, value] : headers) req.insert(name, value);
  // With the connection closing, a body without a length ends when the server closes the
  // connection.
  req.set(http::field::connection, "close");
  auto [wec, wn] = co_await http::async_write(socket, req, cancel(kTuple));
  if (wec || limited.Done()) co_return failed(ErrNoResponse, "", wec ? wec : aborted);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(options.body_limit);
  auto [hec, hn] = co_await http::async_read_header(socket, buffer, parser, cancel(kTuple));
  // A body declared longer than the limit is refused with the head; the
  // head itself has arrived then.
  bool truncated = hec == http::error::body_limit && parser.is_header_done();
  // A limit refusal before the head is complete is an ordinary failure.
  if ((hec && !truncated) || limited.Done()) co_return failed(ErrNoResponse, "", hec ? hec : aborted);
  std::string stray;  // bytes after a head that allows no body
  if (!truncated && !parser.is_done()) {
    auto [bec, bn] = co_await http::async_read(socket, buffer, parser, cancel(kTuple));
    // Reaching the limit in the body is not a failure; the result is marked truncated.
    if (bec == http::error::body_limit) {
      truncated = true;
    } else if (bec || limited.Done()) {
      co_return failed(ErrBodyRead, "reading body: ", bec ? bec : aborted);
    }
  } else if (const unsigned code = parser.get().result_int(); !truncated && (code == 204 || code == 304)) {
    // The parser ends these messages with their head, but a server that
    // declares or sends a body anyway (a captive portal answering 204 with
    // a page) must not pass for an empty answer. A 304 may name the length
    // of the representation it stands for, so there only bytes that came
    // along count.
    const auto& head = parser.get();
    // For a 304 this stays 0, so only bytes already buffered count. A Content-Length that does not
    // parse also leaves 0, and a transfer encoding sets 1, which waits for at least one byte.
    std::size_t declared = 0;
    if (code == 204) {
      if (auto it = head.find(http::field::content_length); it != head.end()) {
        const auto v = it->value();
        std::from_chars(v.data(), v.data() + v.size(), declared);
      } else if (head.find(http::field::transfer_encoding) != head.end()) {
        declared = 1;
      }
    }
    // The bytes the head read brought in beyond the head itself.
    stray = beast::buffers_to_string(buffer.data());
    const std::size_t want = std::min(declared, options.body_limit);
    // For example, a 204 declaring Content-Length 10 with 4 bytes buffered and a 1 MiB limit wants
    // 10 and reads up to 6 more; if the connection ends with fewer, the call fails.
    while (stray.size() < want) {
      char chunk[4096];
      const std::size_t room = std::min(sizeof chunk, want - stray.size());
      auto [sec, rn] = co_await socket.async_read_some(asio::buffer(chunk, room), cancel(kTuple));
      stray.append(chunk, rn);
      if ((sec || limited.Done()) && stray.size() < want) {
        co_return failed(ErrBodyRead, "reading body: ", sec ? sec : aborted);
      }
    }
    if (declared > options.body_limit) truncated = true;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  auto& res = parser.get();
  // Stray bytes, when there are any, replace the parser's body.
  HttpGetResult out{res.result_int(), stray.empty() ? std::move(res.body()) : std::move(stray), truncated};
  // The buffered stray bytes can exceed the limit, so the body is cut back to it here.
  if (out.body.size() > options.body_limit) out.body.resize(options.body_limit);
  co_return out;
}

}  // namespace pulsevane::connmon
