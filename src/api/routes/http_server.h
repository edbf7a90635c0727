#pragma once
// The loopback HTTP/1.1 server: an accept loop and one coroutine per
// connection, each on its own strand of the shared io_context. Requests on a
// connection are answered one after another; each gets a context that ends
// when its client goes away or when the server gives up on it at shutdown.
// Every coroutine the server starts belongs to its task group; its owner
// ends them with Shutdown and waits for them with Join before it destroys
// the server.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/routes/http.h"
#include "comm/task_group.h"
#include "utils/error.h"

namespace pulsevane::api::routes {

inline constexpr utils::ErrorId kErrServerClosed{"http: Server closed"};

// How long Join waits by default for the server's coroutines once Shutdown
// has ended them.
inline constexpr std::chrono::seconds kDrainLimit{5};

// What one client may hold of the server. The head, body and idle limits
// apply while the server reads a request or waits for the next one, never
// while a handler runs: an open status stream is not cut short by them.
struct ServerLimits {
  std::size_t header_limit = 64 * 1024;  // bytes of request line and headers
  std::size_t body_limit = 1024 * 1024;  // bytes of request body
  // A new connection must deliver its first request's head within this;
  // on a kept-alive connection it runs from the next request's first byte.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
  // From the end of the head to the end of the body.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Open connections at most. A new one beyond this closes the connection
  // that has waited longest for its next request; when none waits (all are
  // being served or streaming), the new one is answered 503 and closed. Keep
  // it well below the process's descriptor limit: the monitor and the
  // database need descriptors too.
  std::size_t max_connections = 512;
  // How long a write of an answer may make no progress (the client reads
  // nothing) before the connection is given up. Unlike the limits above it
  // holds while a handler runs, for every answer and stream.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
};

// The connection cap for a process that may hold `descriptor_limit` open
// descriptors: half of them, at most 512 (and at least 1).
std::size_t ConnectionCapFor(std::uint64_t descriptor_limit);

class HttpServer {
 public:
  using Handler = std::function<asio::awaitable<void>(Request&, ResponseWriter&)>;

  HttpServer(asio::io_context& ioc, Handler handler, ServerLimits limits = {});
  // The owner's part, on a thread of its own (not one of the io_context's):
  // a server that has served is destroyed only after Shutdown and a Join
  // that returned true. Destroying it while a coroutine of it still runs
  // aborts the process with a message, in every build.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens a listener on "host:port" (port 0: the system chooses). A failed
  // attempt leaves the server closed, ready for another.
  utils::Status Listen(const std::string& host, unsigned short port);
  // The listener's address as "host:port".
  std::string Address() const;
  unsigned short Port() const { return port_; }

  // Accepts connections until Shutdown. `done` is called once, on a thread
  // of the io_context: with kErrServerClosed after Shutdown, with the error
  // otherwise (also when the loop fails by an exception).
  void Serve(std::function<void(const utils::Error&)> done);

  // Closes the listener and the connections that wait for a request or are
  // still receiving one, and waits for requests in progress (their handlers
  // run) until they end or ctx does. Whatever is still open then is
  // closed (its request contexts end) and ctx's error is returned.
  utils::Status Shutdown(const comm::Context& ctx);

  // After Shutdown: waits up to `limit` for every coroutine of the server
  // (they only have to notice a closed socket or an ended context); true
  // once none runs, and the server may be destroyed. The io_context must
  // still be running. False means a handler holds on past its request's
  // end: the owner must then not destroy the server (at the end of the
  // process it leaves it allocated).
  bool Join(std::chrono::nanoseconds limit = kDrainLimit);

  // Number of open connections (for tests and benchmarks).
  std::size_t OpenConnections() const;

 private:
  struct Conn;
  // Where a connection's session is; the cap and Shutdown decide by it.
  enum class Phase {
    kWaiting,  // for the first byte of a request: idle
    kReading,  // a request's head or body
    kServing,  // a handler runs (a stream, for as long as it lasts)
  };
  asio::awaitable<void> AcceptLoop(std::function<void(const utils::Error&)> done);
  // Runs until the listener closes or fails; the error says which.
  asio::awaitable<utils::Error> AcceptConnections();
  // At the cap: the connection that has waited longest for a request (one
  // whose request has already arrived only when no other waits), now told
  // to close; none when no connection waits. Called with mu_ held.
  std::shared_ptr<Conn> EvictLongestWaiting();
  asio::awaitable<void> CloseListener();
  asio::awaitable<void> Session(std::shared_ptr<Conn> conn);
  // Answers a connection over the cap with 503 and closes it.
  asio::awaitable<void> Refuse(std::shared_ptr<Conn> conn);
  static asio::awaitable<void> WatchClient(std::shared_ptr<Conn> conn, std::shared_ptr<bool> finished,
                                           comm::CancelFunc cancel);
  // Moves the session to `phase`; false when the server has begun closing
  // the connection (its session must end).
  bool Enter(Conn& conn, Phase phase);
  void Forget(const std::shared_ptr<Conn>& conn);
  // Cancels the socket operations of each connection on its own strand.
  static void Interrupt(const std::vector<std::shared_ptr<Conn>>& conns);
  // Ends the requests of `conns` and shuts their sockets down.
  void Abort(const std::vector<std::shared_ptr<Conn>>& conns);

  asio::io_context& ioc_;
  Handler handler_;
  ServerLimits limits_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::string host_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool shutting_down_ = false;
  std::set<std::shared_ptr<Conn>> conns_;
  // Of conns_: those told to close and not yet gone, which the cap does not
  // count, and of these the ones over the cap being answered 503.
  std::size_t closing_ = 0;
  std::size_t refusing_ = 0;

  // The accept loop, the sessions, the client watches and the listener's
  // closing. Declared last: it is destroyed first, and the destructor's
  // check comes before the members its tasks touch are gone.
  comm::TaskGroup tasks_{"http server"};
};

}  // namespace pulsevane::api::routes
