#include "connmon/http_get.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

namespace pulsevane::connmon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using utils::Error;
using utils::Fail;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  std::string host;       // for resolving (brackets removed)
  std::string port;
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
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "80";
  t.authority = u->encoded_authority();
  if (const auto at = t.authority.find('@'); at != std::string::npos) t.authority = t.authority.substr(at + 1);
  t.path = u->encoded_target();
  if (t.path.empty() || t.path[0] != '/') t.path = "/" + t.path;
  return t;
}

}  // namespace

bool CanFetch(std::string_view url) { return ParseTarget(url).has_value(); }

utils::Status ValidateURL(std::string_view url) {
  if (url.empty()) return {};
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return Fail(Error(ErrBadURL, "parse \"" + std::string(url) + "\": " + u.error().message()));
  return {};
}

asio::awaitable<utils::Result<HttpGetResult>> HttpGet(const comm::Context& ctx, std::string_view url,
                                                       const http::fields& headers, HttpGetOptions options) {
  auto target = ParseTarget(url);
  if (!target) co_return Fail(target.error());
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;

  // Everything that may be waiting is cancelled when ctx ends or time runs
  // out; both are posted to this coroutine's executor.
  tcp::resolver resolver(ex);
  beast::tcp_stream stream(ex);
  asio::steady_timer timer(ex, deadline);
  bool expired = false;
  auto stop = [&] {
    resolver.cancel();
    beast::error_code ignored;
    stream.socket().cancel(ignored);
    stream.socket().close(ignored);
  };
  // Handlers may still be queued when this coroutine has finished (a timer
  // that fired just as the answer came): they look at `alive` first.
  struct Alive {
    bool yes = true;
  };
  auto alive = std::make_shared<Alive>();
  timer.async_wait([&, alive](const beast::error_code& ec) {
    if (ec || !alive->yes) return;
    expired = true;
    stop();
  });
  comm::Registration reg = ctx.OnDone([ex, alive, &stop] {
    asio::post(ex, [alive, &stop] {
      if (alive->yes) stop();
    });
  });
  auto finish = [&] {
    alive->yes = false;
    timer.cancel();
  };
  auto failed = [&](const utils::ErrorId& id, const std::string& what, const beast::error_code& ec) {
    std::string why = expired ? "Client.Timeout exceeded while awaiting headers" : ec.message();
    if (ctx.Done()) why = "context canceled";
    return Fail(Error(id, "Get \"" + std::string(url) + "\": " + what + why));
  };

  auto [rec, results] = co_await resolver.async_resolve(target->host, target->port, kTuple);
  if (rec || ctx.Done() || expired) {
    finish();
    co_return failed(ErrNoResponse, "dial tcp: lookup " + target->host + ": ", rec);
  }
  stream.expires_at(std::chrono::steady_clock::now() + (deadline - std::chrono::steady_clock::now()));
  auto [cec, ep] = co_await stream.async_connect(results, kTuple);
  if (cec || ctx.Done() || expired) {
    finish();
    co_return failed(ErrNoResponse, "dial tcp " + target->authority + ": ", cec);
  }

  http::request<http::empty_body> req{http::verb::get, target->path, 11};
  req.set(http::field::host, target->authority);
  for (const auto& f : headers) req.set(f.name_string(), f.value());
  req.set(http::field::connection, "close");
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  if (wec) {
    finish();
    co_return failed(ErrNoResponse, "", wec);
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(options.body_limit);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (hec) {
    finish();
    co_return failed(ErrNoResponse, "", hec);
  }
  std::string stray;  // bytes after a head that allows no body
  if (!parser.is_done()) {
    auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (bec) {
      finish();
      co_return failed(ErrBodyRead, "reading body: ", bec);
    }
  } else if (const unsigned code = parser.get().result_int(); code == 204 || code == 304) {
    // The parser ends these messages with their head, but a server that
    // declares or sends a body anyway (a captive portal answering 204 with
    // a page) must not pass for an empty answer. A 304 may name the length
    // of the representation it stands for, so there only bytes that came
    // along count.
    const auto& head = parser.get();
    std::size_t declared = 0;
    if (code == 204) {
      if (auto it = head.find(http::field::content_length); it != head.end()) {
        const auto v = it->value();
        std::from_chars(v.data(), v.data() + v.size(), declared);
      } else if (head.find(http::field::transfer_encoding) != head.end()) {
        declared = 1;
      }
    }
    stray = beast::buffers_to_string(buffer.data());
    const std::size_t want = std::min(declared, options.body_limit);
    while (stray.size() < want) {
      char chunk[4096];
      auto [sec, rn] = co_await stream.socket().async_read_some(asio::buffer(chunk), kTuple);
      stray.append(chunk, rn);
      if (sec && stray.size() < want) {
        finish();
        co_return failed(ErrBodyRead, "reading body: ", sec);
      }
    }
  }
  finish();
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  auto& res = parser.get();
  if (!stray.empty()) co_return HttpGetResult{res.result_int(), std::move(stray)};
  co_return HttpGetResult{res.result_int(), std::move(res.body())};
}

}  // namespace pulsevane::connmon
