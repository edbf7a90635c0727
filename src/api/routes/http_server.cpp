#include "api/routes/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <utility>

#include "utils/logger.h"

namespace pulsevane::api::routes {

namespace beast = boost::beast;
using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How long the destructor waits for the server's coroutines once it has
// ended them; they only have to notice a closed socket or context.
constexpr auto kDrainLimit = std::chrono::seconds(5);

const utils::Logger& ServerLog() {
  static const utils::Logger logger = utils::GetLogger();
  return logger;
}

std::string Describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Calls the Serve callback exactly once. The loop reports its end itself;
// should its frame be destroyed unfinished (the event loop went away under
// it), the server can serve no longer and that is reported as its close.
class ServeDone {
 public:
  explicit ServeDone(std::function<void(const utils::Error&)> done) : done_(std::move(done)) {}
  ~ServeDone() {
    if (done_) done_(utils::Error(ErrServerClosed));
  }
  ServeDone(const ServeDone&) = delete;
  ServeDone& operator=(const ServeDone&) = delete;

  void Report(const utils::Error& e) { std::exchange(done_, nullptr)(e); }

 private:
  std::function<void(const utils::Error&)> done_;
};

std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; '+' means a space in query strings only.
std::optional<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (query && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits the request target into its decoded path and query pairs. Pairs
// whose escapes are broken, or whose key holds a ';', are dropped.
bool ParseTarget(std::string_view target, Request& req) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const auto scheme_end = target.find("//") + 2;
    const auto slash = target.find('/', scheme_end);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target[0] != '/') return false;
  const auto q = target.find('?');
  auto path = Unescape(target.substr(0, q), false);
  if (!path) return false;
  req.path = std::move(*path);
  if (q == std::string_view::npos) return true;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view k = pair.substr(0, eq);
    const std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (k.find(';') != std::string_view::npos) continue;
    auto key = Unescape(k, true);
    auto value = Unescape(v, true);
    if (!key || !value) continue;
    req.query.emplace_back(std::move(*key), std::move(*value));
  }
  return true;
}

}  // namespace

struct HttpServer::Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  // Guarded by the server's mu_:
  bool idle = true;
  comm::CancelFunc cancel_request;
};

namespace {

// Writes the answer of one request onto its connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(tcp::socket& socket, unsigned version, bool keep_alive, bool head)
      : socket_(socket), version_(version), keep_alive_(keep_alive), head_(head) {}

  asio::awaitable<void> Send(http::status status, http::fields headers, std::string body) override {
    if (sent_) co_return;
    sent_ = true;
    http::response<http::string_body> res{status, version_};
    res.keep_alive(keep_alive_);
    for (const auto& f : headers) res.set(f.name_string(), f.value());
    if (!keep_alive_) res.keep_alive(false);
    res.set(http::field::date, HttpDate());
    res.body() = std::move(body);
    res.prepare_payload();
    beast::error_code ec;
    if (head_) {
      http::response_serializer<http::string_body> sr{res};
      std::tie(ec, std::ignore) = co_await http::async_write_header(socket_, sr, kTuple);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write(socket_, res, kTuple);
    }
    if (ec) failed_ = true;
  }

  asio::awaitable<void> StartStream(http::fields headers) override {
    if (sent_) co_return;
    sent_ = true;
    streaming_ = true;
    http::response<http::empty_body> res{http::status::ok, version_};
    res.keep_alive(keep_alive_);
    res.chunked(true);
    for (const auto& f : headers) res.set(f.name_string(), f.value());
    if (!keep_alive_) res.keep_alive(false);
    res.set(http::field::date, HttpDate());
    http::response_serializer<http::empty_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(socket_, sr, kTuple);
    if (ec) failed_ = true;
  }

  asio::awaitable<void> WriteChunk(std::string data) override {
    if (!streaming_ || failed_ || data.empty()) co_return;
    auto [ec, n] = co_await asio::async_write(socket_, http::make_chunk(asio::buffer(data)), kTuple);
    if (ec) failed_ = true;
  }

  // Called by the server after the handler returns.
  asio::awaitable<void> Finish() {
    if (!sent_) {
      co_await Send(http::status::ok, {}, "");
    } else if (streaming_ && !failed_) {
      auto [ec, n] = co_await asio::async_write(socket_, http::make_chunk_last(), kTuple);
      if (ec) failed_ = true;
    }
  }

  bool Sent() const override { return sent_; }
  bool failed() const { return failed_; }
  // The answer still to be sent tells the client that the connection ends.
  void Close() { keep_alive_ = false; }

 private:
  tcp::socket& socket_;
  unsigned version_;
  bool keep_alive_;
  bool head_;
  bool sent_ = false;
  bool streaming_ = false;
  bool failed_ = false;
};

}  // namespace

HttpServer::HttpServer(asio::io_context& ioc, Handler handler, ServerLimits limits)
    : ioc_(ioc), handler_(std::move(handler)), limits_(limits), acceptor_(asio::make_strand(ioc)) {}

HttpServer::~HttpServer() {
  // No task runs and, with the owner here, none can start.
  if (tasks_.Size() == 0) return;
  // An owner that shut the server down has left at most tasks that are just
  // ending; otherwise this ends everything at once.
  std::vector<std::shared_ptr<Conn>> left;
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    left.assign(conns_.begin(), conns_.end());
  }
  tasks_.Spawn(acceptor_.get_executor(), CloseListener());
  Abort(left);
  if (!tasks_.WaitFor(kDrainLimit)) {
    ServerLog().Error("HTTP server tasks did not end in time.", {{"tasks", tasks_.Size()}});
  }
}

utils::Status HttpServer::Listen(const std::string& host, unsigned short port) {
  beast::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return utils::Fail("listen tcp " + host + ": " + ec.message());
  tcp::endpoint ep(addr, port);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return utils::Fail("listen tcp " + host + ":" + std::to_string(port) + ": " + ec.message());
  port_ = acceptor_.local_endpoint().port();
  host_ = host;
  return {};
}

std::string HttpServer::Address() const { return host_ + ":" + std::to_string(port_); }

void HttpServer::Serve(std::function<void(const utils::Error&)> done) {
  tasks_.Spawn(acceptor_.get_executor(), AcceptLoop(std::move(done)));
}

asio::awaitable<void> HttpServer::AcceptLoop(std::function<void(const utils::Error&)> done) {
  // The owner waits for `done` to learn that serving has ended, so it must
  // come however the loop ends.
  ServeDone owed(std::move(done));
  std::exception_ptr failure;
  utils::Error end;
  try {
    end = co_await AcceptConnections();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) end = utils::Error("accept loop failed: " + Describe(failure));
  // Nobody accepts any more: refuse new clients rather than leave them
  // waiting in the backlog.
  beast::error_code ignored;
  acceptor_.close(ignored);
  owed.Report(end);
}

asio::awaitable<utils::Error> HttpServer::AcceptConnections() {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_), kTuple);
    {
      std::lock_guard lock(mu_);
      if (shutting_down_) co_return utils::Error(ErrServerClosed);
    }
    if (ec) {
      // Out of descriptors and the like pass; wait a little and go on.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec == asio::error::no_memory) {
        asio::steady_timer t(acceptor_.get_executor(), backoff);
        co_await t.async_wait(kTuple);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      co_return utils::Error("accept: " + ec.message());
    }
    backoff = std::chrono::milliseconds(5);
    auto conn = std::make_shared<Conn>(std::move(socket));
    {
      std::lock_guard lock(mu_);
      conns_.insert(conn);
    }
    tasks_.Spawn(conn->socket.get_executor(), Session(conn));
  }
}

// The listener belongs to the accept loop's strand; closing it ends the loop.
// It runs as a task so that the server is not destroyed before it has run.
asio::awaitable<void> HttpServer::CloseListener() {
  beast::error_code ignored;
  acceptor_.close(ignored);
  co_return;
}

void HttpServer::Abort(const std::vector<std::shared_ptr<Conn>>& conns) {
  std::vector<comm::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (const auto& c : conns) cancels.push_back(c->cancel_request);
  }
  for (const auto& cancel : cancels) cancel();
  // Only the connection is captured: the posted work may run after the
  // sessions (and the server) have ended.
  for (const auto& c : conns) {
    asio::post(c->socket.get_executor(), [c] {
      beast::error_code ignored;
      c->socket.shutdown(tcp::socket::shutdown_both, ignored);
      c->socket.cancel(ignored);
    });
  }
}

void HttpServer::Forget(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu_);
  conns_.erase(conn);
  cv_.notify_all();
}

// While a handler runs, notices a client that closes its connection and
// ends the request's context. Pipelined data stops the watch (nothing is
// consumed: the next request is read as usual). The watch holds the
// connection, so its socket lives as long as the watch, whichever ends first.
asio::awaitable<void> HttpServer::WatchClient(std::shared_ptr<Conn> conn, std::shared_ptr<bool> finished,
                                              comm::CancelFunc cancel) {
  tcp::socket& socket = conn->socket;
  for (;;) {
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
      beast::error_code ignored;
      conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
      conn->socket.close(ignored);
      server.Forget(conn);
    }
  } release{*this, conn};

  beast::flat_buffer buffer;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      conn->idle = true;
      if (shutting_down_) break;
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.header_limit));
    parser.body_limit(limits_.body_limit);
    auto [ec, n] = co_await http::async_read_header(conn->socket, buffer, parser, kTuple);
    {
      std::lock_guard lock(mu_);
      conn->idle = false;
    }
    if (!ec && parser.get()[http::field::expect] == "100-continue" && !parser.is_done()) {
      http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
      std::tie(ec, std::ignore) = co_await http::async_write(conn->socket, cont, kTuple);
    }
    if (!ec && !parser.is_done()) std::tie(ec, std::ignore) = co_await http::async_read(conn->socket, buffer, parser, kTuple);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
          ec == asio::error::connection_reset || ec == asio::error::bad_descriptor) {
        break;
      }
      // A malformed or oversized request: answer it and close.
      http::status status = http::status::bad_request;
      std::string text = "400 Bad Request";
      if (ec == http::error::body_limit) {
        status = http::status::payload_too_large;
        text = "413 Request Entity Too Large";
      } else if (ec == http::error::header_limit) {
        status = http::status::request_header_fields_too_large;
        text = "431 Request Header Fields Too Large";
      }
      ConnWriter w(conn->socket, 11, false, false);
      co_await SendError(w, status, text);
      break;
    }

    auto& msg = parser.get();
    Request req;
    req.method = msg.method();
    req.method_text = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.headers = msg.base();
    req.body = std::move(msg.body());
    req.local_port = port_;
    const bool keep_alive = msg.keep_alive();
    ConnWriter w(conn->socket, msg.version(), keep_alive, req.method == http::verb::head);
    if (!ParseTarget(req.target, req)) {
      co_await SendError(w, http::status::bad_request, "400 Bad Request");
      break;
    }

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
      co_await w.Finish();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      ServerLog().Error("HTTP handler failed.", {{"path", req.path}, {"error", Describe(failure)}});
      // Once something has been sent the client can only see the close.
      if (!w.Sent()) {
        w.Close();
        co_await SendError(w, http::status::internal_server_error, "500 Internal Server Error");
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
    if (failure || stop || !keep_alive || w.failed() || client_gone) break;
  }
}

utils::Status HttpServer::Shutdown(const comm::Context& ctx) {
  std::vector<std::shared_ptr<Conn>> idle;
  {
    // In one step with the flag: a session that goes idle after this sees
    // the flag itself.
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    for (const auto& c : conns_) {
      if (c->idle) idle.push_back(c);
    }
  }
  tasks_.Spawn(acceptor_.get_executor(), CloseListener());
  for (const auto& c : idle) {
    asio::post(c->socket.get_executor(), [c] {
      beast::error_code ignored;
      c->socket.cancel(ignored);
    });
  }

  comm::Registration wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return conns_.empty() || ctx.Done(); });
  if (conns_.empty()) return {};

  // Time is up: end what is still open.
  std::vector<std::shared_ptr<Conn>> left(conns_.begin(), conns_.end());
  lock.unlock();
  Abort(left);
  return utils::Fail(*ctx.Err());
}

std::size_t HttpServer::OpenConnections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

}  // namespace pulsevane::api::routes
