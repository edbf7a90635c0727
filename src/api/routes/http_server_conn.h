#pragma once
// The parts of HttpServer that its files share: a connection as the server
// holds it, the time limit of its reads, and the writer of its answers.
// Only the server's own files include this.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/routes/http.h"
#include "api/routes/http_server.h"
#include "comm/check.h"
#include "utils/logger.h"

namespace pulsevane::api::routes {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

inline const utils::Logger& ServerLog() {
  static const utils::Logger kLogger = utils::GetLogger();
  return kLogger;
}

// The current time as an HTTP Date field.
std::string HttpDate();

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

  asio::awaitable<void> Send(StatusCode status, Headers headers, std::string body) override;
  asio::awaitable<void> StartStream(Headers headers) override;
  asio::awaitable<void> WriteChunk(std::string data) override;
  void StartBody(StatusCode status, Headers headers) override;
  bool TryWriteBody(std::string_view piece) override;
  asio::awaitable<bool> Flush() override;
  void Abandon() override;

  // Called by the server after the handler returns.
  asio::awaitable<void> Finish();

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
  void Prepare(http::response<Body>& res, const Headers& headers) const;

  // The status line and fields as Beast's serializer writes them.
  template <class Body>
  static std::string HeadOf(const http::response<Body>& res);

  // Writes all of `buffers`. What the socket takes at once (most answers)
  // goes without waiting; the rest one write at a time, each bounded by the
  // write limit. False, with the answer failed, when a write fails or times
  // out.
  template <class Buffers>
  asio::awaitable<bool> WriteAll(const Buffers& buffers);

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

}  // namespace pulsevane::api::routes
