// A connection's session: reading its requests, handing them to the
// handler, and watching the client while a handler runs.

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <tuple>
#include <utility>

#include "api/routes/http_server_conn.h"
#include "api/routes/request_head.h"

namespace pulsevane::api::routes {

// While a handler runs, notices a client that closes its connection and
// ends the request's context. Pipelined data stops the watch (nothing is
// consumed: the next request is read as usual). The watch holds the
// connection, so its socket lives as long as the watch, whichever ends first.
asio::awaitable<void> HttpServer::WatchClient(std::shared_ptr<Conn> conn, std::shared_ptr<bool> finished,
                                              comm::CancelFunc cancel) {
  tcp::socket& socket = conn->socket;
  for (;;) {
    PV_CHECK_ON_STRAND(conn->strand);
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
    if (*finished || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      cancel();
      co_return;
    }
    // Readiness can be reported with nothing to read; never block here.
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) cancel();  // closed or broken
    co_return;             // otherwise the client sent more: leave it for the next read
  }
}

asio::awaitable<void> HttpServer::Session(std::shared_ptr<Conn> conn) {
  // However the session ends (the client leaves, a request is refused, a
  // handler throws, or the frame is destroyed unfinished), the connection is
  // closed and forgotten: Shutdown waits for every connection it knows of.
  struct Release {
    HttpServer& server;
    const std::shared_ptr<Conn>& conn;
    ~Release() {
      Disarm(*conn);
      beast::error_code ignored;
      conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
      conn->socket.close(ignored);
      server.Forget(conn);
    }
  } release{*this, conn};

  // Reads are bounded in time (a deadline cancels the socket's operations,
  // which ends the session like a client that left); a handler is not.
  // A new connection's first request is due whole within the head limit.
  ArmDeadline(conn, limits_.head_timeout);
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    PV_CHECK_ON_STRAND(conn->strand);
    if (!Enter(*conn, Phase::kWaiting)) break;
    if (buffer.size() == 0) {
      if (!first) ArmDeadline(conn, limits_.idle_timeout);
      // Waiting for the next request costs nothing but its descriptor, and
      // the cap may take that.
      auto [ec] = co_await conn->socket.async_wait(tcp::socket::wait_read, kTuple);
      if (ec) break;
    }
    if (!Enter(*conn, Phase::kReading)) break;
    if (!first) ArmDeadline(conn, limits_.head_timeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.header_limit));
    parser.body_limit(limits_.body_limit);
    auto [ec, n] = co_await http::async_read_header(conn->socket, buffer, parser, kTuple);
    if (!ec && !SoundHead(parser.get())) {
      // The head is read, nothing of the body: a refusal the client can
      // read, still within the head's limit.
      ConnWriter w(conn->socket, 11, false, false);
      co_await SendError(w, StatusCode::kBadRequest, "400 Bad Request");
      break;
    }
    if (!ec && !parser.is_done()) {
      ArmDeadline(conn, limits_.body_timeout);
      if (parser.get()[http::field::expect] == "100-continue") {
        http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
        std::tie(ec, std::ignore) = co_await http::async_write(conn->socket, cont, kTuple);
      }
      if (!ec) std::tie(ec, std::ignore) = co_await http::async_read(conn->socket, buffer, parser, kTuple);
    }
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
          ec == asio::error::connection_reset || ec == asio::error::bad_descriptor) {
        break;
      }
      // A malformed or oversized request: answer it and close.
      StatusCode status = StatusCode::kBadRequest;
      std::string text = "400 Bad Request";
      if (ec == http::error::body_limit) {
        status = StatusCode::kPayloadTooLarge;
        text = "413 Request Entity Too Large";
      } else if (ec == http::error::header_limit) {
        status = StatusCode::kRequestHeaderFieldsTooLarge;
        text = "431 Request Header Fields Too Large";
      }
      ConnWriter w(conn->socket, 11, false, false);
      co_await SendError(w, status, text);
      break;
    }
    // The request is in: from here its handler decides how long it takes.
    Disarm(*conn);
    if (!Enter(*conn, Phase::kServing)) break;

    auto& msg = parser.get();
    Request req;
    req.method_text = std::string(msg.method_string());
    req.method = ParseMethod(req.method_text);
    req.target = std::string(msg.target());
    for (const auto& field : msg) req.headers.Add(field.name_string(), field.value());
    req.body = std::move(msg.body());
    req.local_port = port_;
    const bool keep_alive = msg.keep_alive();
    ConnWriter w(conn->socket, msg.version(), keep_alive, req.method == Method::kHead, limits_.write_timeout);
    std::optional<std::string> authority;
    if (!ParseTarget(req.target, req, authority)) {
      co_await SendError(w, StatusCode::kBadRequest, "400 Bad Request");
      break;
    }
    if (authority) req.headers.Set("Host", *authority);

    auto [ctx, cancel] = comm::WithCancel(comm::Context::Background());
    req.ctx = ctx;
    {
      std::lock_guard lock(mu_);
      conn->cancel_request = cancel;
    }
    auto finished = std::make_shared<bool>(false);
    tasks_.Spawn(conn->socket.get_executor(), WatchClient(conn, finished, cancel));
    // The handler boundary: what a handler throws ends its request and this
    // connection, not the server.
    std::exception_ptr failure;
    try {
      co_await handler_(req, w);
      // A handler may hand its work elsewhere but must come back here.
      PV_CHECK_ON_STRAND(conn->strand);
      co_await w.Finish();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      ServerLog().Error("HTTP handler failed.", {{"path", req.path}, {"error", utils::DescribeException(failure)}});
      // Once something has been sent the client can only see the close.
      if (!w.Sent()) {
        w.Close();
        co_await SendError(w, StatusCode::kInternalServerError, "500 Internal Server Error");
      }
    }
    *finished = true;
    const bool client_gone = ctx.Done();
    beast::error_code ignored;
    conn->socket.cancel(ignored);  // ends the watch
    cancel();
    bool stop = false;
    {
      std::lock_guard lock(mu_);
      conn->cancel_request = {};
      stop = shutting_down_;
    }
    if (failure || stop || !w.KeepAlive() || w.Failed() || client_gone) break;
  }
}

}  // namespace pulsevane::api::routes
