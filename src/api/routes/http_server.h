#pragma once
// The loopback HTTP/1.1 server: an accept loop and one coroutine per
// connection, each on its own strand of the shared io_context. Requests on a
// connection are answered one after another; each gets a context that ends
// when its client goes away or when the server gives up on it at shutdown.
// Every coroutine the server starts belongs to its task group, and the
// server is not gone before they are.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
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

inline constexpr utils::ErrorId ErrServerClosed{"http: Server closed"};

struct ServerLimits {
  std::size_t header_limit = 64 * 1024;  // bytes of request line and headers
  std::size_t body_limit = 1024 * 1024;  // bytes of request body
};

class HttpServer {
 public:
  using Handler = std::function<asio::awaitable<void>(Request&, ResponseWriter&)>;

  HttpServer(asio::io_context& ioc, Handler handler, ServerLimits limits = {});
  // Ends whatever still runs (as a Shutdown whose time is up) and waits a
  // bounded time for the server's coroutines; the io_context must still be
  // running then.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens a listener on "host:port" (port 0: the system chooses).
  utils::Status Listen(const std::string& host, unsigned short port);
  // The listener's address as "host:port".
  std::string Address() const;
  unsigned short Port() const { return port_; }

  // Accepts connections until Shutdown. `done` is called once, on a thread
  // of the io_context: with ErrServerClosed after Shutdown, with the error
  // otherwise (also when the loop fails by an exception).
  void Serve(std::function<void(const utils::Error&)> done);

  // Closes the listener and the idle connections, and waits for requests in
  // progress until they end or ctx does. Whatever is still open then is
  // closed (its request contexts end) and ctx's error is returned.
  utils::Status Shutdown(const comm::Context& ctx);

  // Number of open connections (for tests and benchmarks).
  std::size_t OpenConnections() const;

 private:
  struct Conn;
  asio::awaitable<void> AcceptLoop(std::function<void(const utils::Error&)> done);
  // Runs until the listener closes or fails; the error says which.
  asio::awaitable<utils::Error> AcceptConnections();
  asio::awaitable<void> CloseListener();
  asio::awaitable<void> Session(std::shared_ptr<Conn> conn);
  static asio::awaitable<void> WatchClient(std::shared_ptr<Conn> conn, std::shared_ptr<bool> finished,
                                           comm::CancelFunc cancel);
  void Forget(const std::shared_ptr<Conn>& conn);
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

  // The accept loop, the sessions, the client watches and the listener's
  // closing. Declared last: its end-of-life check comes before the members
  // its tasks touch are destroyed.
  comm::TaskGroup tasks_{"http server"};
};

}  // namespace pulsevane::api::routes
