// The server itself: its listener and accept loop, the connection cap, and
// its Shutdown and Join. A connection's session is in http_session.cpp, the
// writer of its answers in conn_writer.cpp.

#include "api/routes/http_server.h"

#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "api/routes/http_server_conn.h"
#include "comm/check.h"
#include "utils/logger.h"

namespace pulsevane::api::routes {

namespace {

// Bytes received on a socket and not read yet (none when it cannot tell).
int PendingBytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// How long a connection over the cap may take to read its 503 and close.
constexpr auto kRefusalLinger = std::chrono::seconds(1);

// Calls the Serve callback exactly once. The loop reports its end itself;
// should its frame be destroyed unfinished (the event loop went away under
// it), the server can serve no longer and that is reported as its close.
class ServeDone {
 public:
  explicit ServeDone(std::function<void(const utils::Error&)> done) : done_(std::move(done)) {}
  ~ServeDone() {
    if (done_) done_(utils::Error(kErrServerClosed));
  }
  ServeDone(const ServeDone&) = delete;
  ServeDone& operator=(const ServeDone&) = delete;

  void Report(const utils::Error& e) { std::exchange(done_, nullptr)(e); }

 private:
  std::function<void(const utils::Error&)> done_;
};

}  // namespace

HttpServer::HttpServer(asio::io_context& ioc, Handler handler, ServerLimits limits)
    : ioc_(ioc), handler_(std::move(handler)), limits_(limits), acceptor_(asio::make_strand(ioc)) {}

HttpServer::~HttpServer() {
  // Nothing else would stop the tasks from touching the members that go
  // now; a server destroyed under them is a mistake of its owner.
  if (const std::size_t running = tasks_.Size(); running != 0) {
    const std::string what = "HTTP server destroyed while " + std::to_string(running) +
                             " of its tasks run (its owner must Shutdown and Join it first)";
    comm::CheckFailed(what.c_str(), __FILE__, __LINE__);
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
  if (ec) {
    // Closed, so that the caller may try another port.
    beast::error_code ignored;
    acceptor_.close(ignored);
    return utils::Fail("listen tcp " + host + ":" + std::to_string(port) + ": " + ec.message());
  }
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
  if (failure) end = utils::Error("accept loop failed: " + utils::DescribeException(failure));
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
      if (shutting_down_) co_return utils::Error(kErrServerClosed);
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
    // At the cap a new request is served at once, at the cost of the
    // connection that has waited longest for one (a browser opens another
    // when it needs it). When every connection is in use, the newcomer is
    // refused: those already served are never starved of their stream.
    enum class Admit { kServe, kRefuse, kDrop } admit = Admit::kServe;
    std::shared_ptr<Conn> evicted;
    {
      std::lock_guard lock(mu_);
      // In one step with the insertion: Shutdown either sees the new
      // connection or has set the flag first.
      if (shutting_down_) {
        beast::error_code ignored;
        conn->socket.close(ignored);
        co_return utils::Error(kErrServerClosed);
      }
      if (conns_.size() - closing_ >= limits_.max_connections) {
        evicted = EvictLongestWaiting();
        // The 503s under way are bounded too; beyond that, just close.
        if (!evicted) {
          admit = refusing_ < std::max<std::size_t>(1, limits_.max_connections / 8) ? Admit::kRefuse : Admit::kDrop;
        }
      }
      if (admit == Admit::kRefuse) {
        conn->closing = true;
        conn->refused = true;
        ++closing_;
        ++refusing_;
      }
      if (admit != Admit::kDrop) conns_.insert(conn);
    }
    if (evicted) Interrupt({evicted});
    switch (admit) {
      case Admit::kServe:
        tasks_.Spawn(conn->socket.get_executor(), Session(conn));
        break;
      case Admit::kRefuse:
        tasks_.Spawn(conn->socket.get_executor(), Refuse(conn));
        break;
      case Admit::kDrop: {
        beast::error_code ignored;
        conn->socket.close(ignored);
        break;
      }
    }
  }
}

std::shared_ptr<HttpServer::Conn> HttpServer::EvictLongestWaiting() {
  // A connection whose request has arrived but not been read yet (its
  // session has not run since) is not idle: it is passed over while an idle
  // one is there, so a busy server does not close a request it has in hand.
  std::shared_ptr<Conn> oldest;
  std::shared_ptr<Conn> oldest_with_request;
  for (const auto& c : conns_) {
    if (c->phase != Phase::kWaiting || c->closing) continue;
    auto& slot = PendingBytes(c->fd) > 0 ? oldest_with_request : oldest;
    if (!slot || c->waiting_since < slot->waiting_since) slot = c;
  }
  if (!oldest) oldest = std::move(oldest_with_request);
  if (oldest) {
    oldest->closing = true;
    ++closing_;
  }
  return oldest;
}

asio::awaitable<void> HttpServer::Refuse(std::shared_ptr<Conn> conn) {
  struct Release {
    HttpServer& server;
    const std::shared_ptr<Conn>& conn;
    ~Release() {
      Disarm(*conn);
      beast::error_code ignored;
      conn->socket.close(ignored);
      server.Forget(conn);
    }
  } release{*this, conn};

  ArmDeadline(conn, kRefusalLinger);
  http::response<http::string_body> res{http::status::service_unavailable, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::retry_after, "1");
  res.set(http::field::date, HttpDate());
  res.keep_alive(false);
  res.body() = "Too many open connections.\n";
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(conn->socket, res, kTuple);
  if (ec) co_return;
  // Closing with the client's request unread would reset the connection,
  // and the reset may overtake the answer; so read until the client closes
  // (or the linger is over).
  beast::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 1024> sink;
  for (;;) {
    auto [read_ec, read] = co_await conn->socket.async_read_some(asio::buffer(sink), kTuple);
    if (read_ec) break;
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
  if (conns_.erase(conn) != 0 && conn->closing) {
    --closing_;
    if (conn->refused) --refusing_;
  }
  cv_.notify_all();
}

bool HttpServer::Enter(Conn& conn, Phase phase) {
  std::lock_guard lock(mu_);
  if (conn.closing || shutting_down_) return false;
  conn.phase = phase;
  if (phase == Phase::kWaiting) conn.waiting_since = std::chrono::steady_clock::now();
  return true;
}

void HttpServer::Interrupt(const std::vector<std::shared_ptr<Conn>>& conns) {
  // Only the connection is captured: the posted work may run after the
  // session (and the server) have ended.
  for (const auto& c : conns) {
    asio::post(c->socket.get_executor(), [c] {
      beast::error_code ignored;
      c->socket.cancel(ignored);
    });
  }
}

std::size_t ConnectionCapFor(std::uint64_t descriptor_limit) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptor_limit / 2, 1, 512));
}

utils::Status HttpServer::Shutdown(const comm::Context& ctx) {
  std::vector<std::shared_ptr<Conn>> unserved;
  {
    // In one step with the flag: a session that moves on after this sees
    // the flag itself. Connections waiting for a request, or still reading
    // one, close; those whose handler runs are waited for.
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    for (const auto& c : conns_) {
      if (c->phase == Phase::kServing) continue;
      if (!c->closing) {
        c->closing = true;
        ++closing_;
      }
      unserved.push_back(c);
    }
  }
  tasks_.Spawn(acceptor_.get_executor(), CloseListener());
  Interrupt(unserved);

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

bool HttpServer::Join(std::chrono::nanoseconds limit) {
  PV_CHECK(!ioc_.get_executor().running_in_this_thread(),
           "HttpServer::Join called on a thread of its io_context (it would wait for itself)");
  {
    std::lock_guard lock(mu_);
    if (!shutting_down_) comm::CheckFailed("HttpServer::Join before Shutdown", __FILE__, __LINE__);
  }
  if (tasks_.WaitFor(limit)) return true;
  ServerLog().Error("HTTP server tasks did not end in time.", {{"tasks", tasks_.Size()}});
  return false;
}

std::size_t HttpServer::OpenConnections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

}  // namespace pulsevane::api::routes
