#include "api/routes/http_server.h"
#include "api/routes/request_head.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <exception>
#include <utility>

#include "comm/check.h"
#include "platform/descriptor.h"
#include "utils/logger.h"

namespace pulsevane::api::routes {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How long a connection over the cap may take to read its 503 and close.
constexpr auto kRefusalLinger = std::chrono::seconds(1);

const utils::Logger& ServerLog() {
  static const utils::Logger kLogger = utils::GetLogger();
  return kLogger;
}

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

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ParseTarget(std::string_view target, Request& req, std::optional<std::string>& authority) {
  std::string origin_form;
  for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() < scheme.size() || !beast::iequals(target.substr(0, scheme.size()), scheme)) continue;
    const std::string_view rest = target.substr(scheme.size());
    const auto end = rest.find_first_of("/?");
    authority = std::string(rest.substr(0, end));
    if (end == std::string_view::npos) {
      target = "/";
    } else if (rest[end] == '?') {
      origin_form = "/" + std::string(rest.substr(end));
      target = origin_form;
    } else {
      target = rest.substr(end);
    }
    break;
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

bool SoundHead(const http::request_header<>& head) {
  if (head.count(http::field::host) > 1) return false;
  const auto [first, last] = head.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  if (head.version() < 11) return false;  // HTTP/1.0 has no transfer codings
  std::size_t codings = 0;
  for (auto it = first; it != last; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    for (;;) {
      const auto comma = list.find(',');
      const std::string_view coding = TrimSpace(list.substr(0, comma));
      if (!coding.empty()) {
        if (!beast::iequals(coding, "chunked")) return false;
        ++codings;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return codings == 1;
}

struct HttpServer::Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)), fd(socket.native_handle()), timer(socket.get_executor()) {
    strand.Attach(socket.get_executor());
  }
  tcp::socket socket;
  // The socket's descriptor as accepted, for the cap's look at it from
  // outside the connection's strand (it never touches the socket object).
  const int fd;
  // The time limit of the read under way; on the connection's strand, as is
  // `armed`, which tells a limit that has been replaced from the current one.
  asio::steady_timer timer;
  std::uint64_t armed = 0;
  // The socket, the timer and `armed` are touched by one handler at a time:
  // the session's, its client watch's and the limit's, all on the strand.
  comm::StrandCheck strand;
  // Guarded by the server's mu_:
  Phase phase = Phase::kWaiting;
  std::chrono::steady_clock::time_point waiting_since = std::chrono::steady_clock::now();
  bool closing = false;  // the server has told it to close (cap, Shutdown)
  bool refused = false;  // over the cap, answered 503
  comm::CancelFunc cancel_request;
};

namespace {

// From now on, the connection's socket operations end (operation_aborted)
// once `limit` has passed, unless the limit is re-armed or disarmed first.
// On the connection's strand. The timer holds the connection weakly: it
// keeps nothing alive.
template <class Conn>
void ArmDeadline(const std::shared_ptr<Conn>& conn, std::chrono::steady_clock::duration limit) {
  PV_CHECK_ON_STRAND(conn->strand);
  const std::uint64_t armed = ++conn->armed;
  conn->timer.expires_after(limit);
  conn->timer.async_wait([weak = std::weak_ptr<Conn>(conn), armed](const beast::error_code& ec) {
    const auto c = weak.lock();
    // A limit replaced after it fired (its handler already queued) is stale.
    if (!c) return;
    PV_CHECK_ON_STRAND(c->strand);
    if (ec || c->armed != armed) return;
    beast::error_code ignored;
    c->socket.cancel(ignored);
  });
}

template <class Conn>
void Disarm(Conn& conn) {
  ++conn.armed;
  conn.timer.cancel();
}

}  // namespace

namespace {

// Writes the answer of one request onto its connection. Every write waits
// while the client reads, and ends as failed when the socket has taken
// nothing for the write limit: a client that stops reading holds one write
// (and the kernel's socket buffers) at most, and that only for so long.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(tcp::socket& socket, unsigned version, bool keep_alive, bool head,
             std::chrono::milliseconds write_timeout = ServerLimits{}.write_timeout)
      : socket_(socket),
        timer_(socket.get_executor()),
        write_timeout_(write_timeout),
        version_(version),
        keep_alive_(keep_alive),
        head_(head) {}

  asio::awaitable<void> Send(StatusCode status, Headers headers, std::string body) override {
    if (sent_) co_return;
    sent_ = true;
    http::response<http::string_body> res{static_cast<http::status>(status), version_};
    Prepare(res, headers);
    res.body() = std::move(body);
    res.prepare_payload();
    const std::string head = HeadOf(res);
    if (head_) {
      co_await WriteAll(asio::buffer(head));
    } else {
      const std::array<asio::const_buffer, 2> all{asio::buffer(head), asio::buffer(res.body())};
      co_await WriteAll(all);
    }
  }

  asio::awaitable<void> StartStream(Headers headers) override {
    if (sent_) co_return;
    sent_ = true;
    streaming_ = true;
    // HTTP/1.0 has no chunked coding: the body is the raw bytes and its end
    // is the connection's close.
    if (!Chunked()) keep_alive_ = false;
    http::response<http::empty_body> res{http::status::ok, version_};
    res.keep_alive(keep_alive_);
    res.chunked(Chunked());
    for (const auto& [name, value] : headers) res.set(name, value);
    if (!keep_alive_) res.keep_alive(false);
    res.set(http::field::date, HttpDate());
    const std::string head = HeadOf(res);
    co_await WriteAll(asio::buffer(head));
  }

  asio::awaitable<void> WriteChunk(std::string data) override {
    if (!streaming_ || failed_ || data.empty()) co_return;
    if (Chunked()) {
      const auto chunk = http::make_chunk(asio::buffer(data));
      co_await WriteAll(chunk);
    } else {
      co_await WriteAll(asio::buffer(data));
    }
  }

  void StartBody(StatusCode status, Headers headers) override {
    if (sent_) return;
    sent_ = true;
    pieces_ = true;
    // HTTP/1.0 has no chunked coding: the body ends with the connection.
    if (!Chunked()) keep_alive_ = false;
    http::response<http::empty_body> res{static_cast<http::status>(status), version_};
    Prepare(res, headers);
    res.chunked(Chunked());
    pending_head_ = HeadOf(res);
  }

  bool TryWriteBody(std::string_view piece) override {
    if (!pieces_ || failed_) return false;
    std::string prefix = std::exchange(pending_head_, {});
    if (head_) {
      // Only the head is wanted: Flush writes it and stops the answer.
      kept_ += prefix;
      return false;
    }
    if (piece.empty() && prefix.empty()) return kept_.empty();
    if (!piece.empty() && Chunked()) {
      char size[20];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      prefix.append(size, static_cast<std::size_t>(n));
    }
    const std::string_view suffix = !piece.empty() && Chunked() ? "\r\n" : "";
    const std::array<asio::const_buffer, 3> all{asio::buffer(prefix), asio::buffer(piece), asio::buffer(suffix)};
    beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(all);
    if (kept_.empty()) {
      beast::error_code direct;
      socket_.non_blocking(true, direct);
      while (!direct && beast::buffer_bytes(rest) > 0) rest.consume(socket_.write_some(rest, direct));
      if (direct && direct != asio::error::would_block && direct != asio::error::try_again) {
        failed_ = true;
        return false;
      }
    }
    // What the socket did not take waits for Flush, as a copy: the piece's
    // owner goes on to make the next one.
    for (const auto b : beast::buffers_range(rest)) kept_.append(static_cast<const char*>(b.data()), b.size());
    return kept_.empty();
  }

  asio::awaitable<bool> Flush() override {
    if (!pieces_ || failed_) co_return false;
    bool ok = true;
    if (!kept_.empty()) {
      ok = co_await WriteAll(asio::buffer(kept_));
      kept_.clear();
    }
    co_return ok && !head_;
  }

  void Abandon() override {
    failed_ = true;
    keep_alive_ = false;
  }

  // Called by the server after the handler returns.
  asio::awaitable<void> Finish() {
    if (!sent_) {
      co_await Send(StatusCode::kOk, {}, "");
    } else if (streaming_ && !failed_ && Chunked()) {
      const auto last = http::make_chunk_last();
      co_await WriteAll(last);
    } else if (pieces_ && !failed_) {
      // The head, when no piece has gone; what is kept; the last chunk.
      std::string rest = std::exchange(pending_head_, {});
      rest += kept_;
      kept_.clear();
      if (!head_ && Chunked()) rest += "0\r\n\r\n";
      if (!rest.empty()) co_await WriteAll(asio::buffer(rest));
    }
  }

  bool Sent() const override { return sent_; }
  bool Failed() const { return failed_; }
  // Whether the connection may carry another request after this answer.
  bool KeepAlive() const { return keep_alive_; }
  // The answer still to be sent tells the client that the connection ends.
  void Close() { keep_alive_ = false; }

 private:
  // The fields every answer carries, in the order Send has always written
  // them.
  template <class Body>
  void Prepare(http::response<Body>& res, const Headers& headers) const {
    res.keep_alive(keep_alive_);
    for (const auto& [name, value] : headers) res.set(name, value);
    if (!keep_alive_) res.keep_alive(false);
    res.set(http::field::date, HttpDate());
  }

  // The status line and fields as Beast's serializer writes them.
  template <class Body>
  static std::string HeadOf(const http::response<Body>& res) {
    http::fields::writer head(res, res.version(), res.result_int());
    return beast::buffers_to_string(head.get());
  }

  // Writes all of `buffers`. What the socket takes at once (most answers)
  // goes without waiting; the rest one write at a time, each bounded by the
  // write limit. False, with the answer failed, when a write fails or times
  // out.
  template <class Buffers>
  asio::awaitable<bool> WriteAll(const Buffers& buffers) {
    if (failed_) co_return false;
    beast::buffers_suffix<Buffers> rest(buffers);
    beast::error_code direct;
    socket_.non_blocking(true, direct);  // for the direct writes only
    while (!direct && beast::buffer_bytes(rest) > 0) rest.consume(socket_.write_some(rest, direct));
    if (direct && direct != asio::error::would_block && direct != asio::error::try_again) {
      failed_ = true;
      co_return false;
    }
    while (beast::buffer_bytes(rest) > 0) {
      timer_.expires_after(write_timeout_);
      // The group ends the other operation and waits for it: nothing of a
      // write outlives this call.
      auto write = asio::experimental::make_parallel_group(socket_.async_write_some(rest, asio::deferred),
                                                           timer_.async_wait(asio::deferred));
      auto [order, ec, n, timer_ec] =
          co_await write.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (order[0] != 0 || ec) {
        failed_ = true;
        co_return false;
      }
      rest.consume(n);
    }
    co_return true;
  }

  tcp::socket& socket_;
  asio::steady_timer timer_;
  std::chrono::milliseconds write_timeout_;
  unsigned version_;
  bool keep_alive_;
  bool head_;
  bool Chunked() const { return version_ >= 11; }
  bool sent_ = false;
  bool streaming_ = false;
  bool pieces_ = false;
  std::string pending_head_;  // of a body in pieces, until the first piece goes out
  std::string kept_;          // of a piece, what the socket has not taken yet
  bool failed_ = false;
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
    auto& slot = platform::UnreadBytes(c->fd) > 0 ? oldest_with_request : oldest;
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
