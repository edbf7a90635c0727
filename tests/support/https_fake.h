#pragma once
// A loopback HTTPS server for tests, with a certificate authority of its own
// made at start: an EC key and a self-signed authority certificate, and a
// certificate for "localhost" (DNS:localhost and IP:127.0.0.1) signed by it.
// The authority's certificate is written as PEM into a temporary directory
// of the server's, for HttpGetOptions::CaFile.
//
// It listens on 127.0.0.1 and runs its own io_context thread. Each
// connection carries one request: it is answered with what the handler
// returns (on the server's thread) and closed (Connection: close).
//
//   testing::HttpsFake server([](const std::string& target, const auto& headers) {
//     return testing::HttpsFake::Answer{.status = 200, .body = R"({"ip":"192.0.2.7"})"};
//   });
//   HttpGetOptions options{.CaFile = ca.c_str()};  // ca = server.CaFile()
//   co_await HttpGet(ctx, server.url("/"), {}, options);

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pulsevane::testing {

class HttpsFake {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Answer {
    unsigned status = 200;
    std::string body{};
    // Connection: close is added. Content-Length is the body's unless
    // named here (a length the body falls short of ends the answer early).
    Fields headers{};
    // No Content-Length: the body ends with the connection, closed without
    // TLS's close_notify, as many servers do.
    bool close_delimited = false;
  };
  // Gets the request target ("/path?query") and the request's header
  // fields as they came. An empty handler answers 200 with no body.
  using Handler = std::function<Answer(const std::string& target, const Fields& request_headers)>;

  enum class Mode {
    kGood,       // the certificate above
    kUntrusted,  // the same names, signed by another authority than CaFile()
    kWrongHost,  // signed by the authority, for another host only
    kSilent,     // accepts TCP connections and never says a word
  };

  explicit HttpsFake(Handler handler);
  HttpsFake(Mode mode, Handler handler = {});
  // A good server that also answers for `host` (in its certificate), on
  // 127.0.0.1:`port` (0: one the system picks): a stand-in for a named
  // service that a test's own host table points at loopback.
  HttpsFake(std::string host, unsigned short port, Handler handler);
  ~HttpsFake();  // stops and joins its thread
  HttpsFake(const HttpsFake&) = delete;
  HttpsFake& operator=(const HttpsFake&) = delete;

  unsigned short Port() const;  // on 127.0.0.1
  // The PEM file of the test authority.
  std::string CaFile() const;
  // "https://localhost:<port><path>".
  std::string Url(std::string_view path = "/") const;
  // Requests answered so far.
  int Requests() const;
  // Their targets, in order.
  std::vector<std::string> Targets() const;
  // The host name each of them named in its handshake (SNI), in order;
  // empty for none.
  std::vector<std::string> ServerNames() const;
  // Connections accepted so far (also those that never got to a request).
  int Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pulsevane::testing
