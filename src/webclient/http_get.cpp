#include "webclient/http_get.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>

#include "comm/cancellation.h"
#include "webclient/lookup.h"

namespace pulsevane::webclient {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using utils::Error;
using utils::Fail;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  bool tls = false;
  std::string host;  // for resolving and verifying (brackets removed)
  std::uint16_t port = 80;
  std::string authority;  // for the Host header
  std::string path;       // path and query
};

utils::Result<Target> ParseTarget(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return Fail(Error(kErrBadUrl, "parse \"" + std::string(text) + "\": " + u.error().message()));
  const std::string scheme = u->scheme();
  if (scheme != "http" && scheme != "https") {
    return Fail(Error(kErrBadUrl, "unsupported protocol scheme \"" + scheme + "\""));
  }
  Target t;
  t.tls = scheme == "https";
  t.port = t.tls ? 443 : 80;
  t.host = u->encoded_host_address();
  if (t.host.starts_with('[') && t.host.ends_with(']')) t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return Fail(Error(kErrBadUrl, "http: no Host in request URL"));
  if (u->has_port() && !u->port().empty()) {
    const auto port = u->port();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return Fail(
          Error(kErrBadUrl, "parse \"" + std::string(text) + "\": invalid port \":" + std::string(port) + "\""));
    }
    t.port = static_cast<std::uint16_t>(value);
  }
  t.authority = u->encoded_authority();
  if (const auto at = t.authority.find('@'); at != std::string::npos) t.authority = t.authority.substr(at + 1);
  t.path = u->encoded_target();
  if (t.path.empty() || t.path[0] != '/') t.path = "/" + t.path;
  return t;
}

// ---- TLS ----

// A client context: TLS 1.2 at least, the server's certificate verified
// against the system's authorities and, when CaFile names one, that
// authority too. The host is checked per connection (see VerifyHost).
utils::Result<std::shared_ptr<ssl::context>> MakeClientContext(const char* ca_file) {
  try {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (::SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION) != 1) {
      return Fail("tls: TLS 1.2 cannot be required");
    }
    c->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    boost::system::error_code ec;
    // Without a system store nothing verifies, and every request fails
    // at its handshake, which says why.
    c->set_default_verify_paths(ec);
    if (ca_file != nullptr) {
      c->load_verify_file(ca_file, ec);
      if (ec) return Fail("tls: loading the authority " + std::string(ca_file) + ": " + ec.message());
    }
    c->set_verify_mode(ssl::verify_peer);
    return c;
  } catch (const std::exception& e) {
    return Fail(std::string("tls: ") + e.what());
  }
}

// The context of a request. Requests without an authority of their own
// share one context, made at the first; one that names an authority gets a
// context of its own, so the authority is trusted for that request only.
utils::Result<std::shared_ptr<ssl::context>> ClientContext(const char* ca_file) {
  if (ca_file != nullptr) return MakeClientContext(ca_file);
  static std::mutex mu;
  static std::shared_ptr<ssl::context> shared;
  std::lock_guard lock(mu);
  if (!shared) {
    auto made = MakeClientContext(nullptr);
    if (!made) return made;
    shared = std::move(*made);
  }
  return shared;
}

// Makes the handshake check that the certificate names `host`: its IP
// address for a numeric host, else the name, which also goes to the server
// (SNI) so that it can pick the certificate.
utils::Status VerifyHost(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl);
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) {
    if (::X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return Fail("tls: the address " + host + " cannot be verified");
    }
    return {};
  }
  ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // SSL_set_tlsext_host_name, without the macro's C cast.
  if (::X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
      ::SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) != 1) {
    return Fail("tls: the host " + host + " cannot be verified");
  }
  return {};
}

// ---- The exchange ----

// What the steps of one request share.
struct Call {
  const comm::Context& ctx;      // the caller's
  const comm::Context& limited;  // ends at the time limit too
  std::string_view url;
  comm::ContextCancellation& cancel;

  std::unexpected<Error> Failed(const utils::ErrorId& id, const std::string& what, const beast::error_code& ec) const {
    std::string why = ec.message();
    if (ctx.Done()) {
      why = "context canceled";
    } else if (limited.Done()) {
      why = "Client.Timeout exceeded while awaiting headers";
    }
    return Fail(Error(id, "Get \"" + std::string(url) + "\": " + what + why));
  }
};

// Sends the request on a connected stream (a TCP socket, or TLS over one
// after its handshake) and reads the answer.
template <class Stream>
asio::awaitable<utils::Result<HttpGetResult>> Exchange(Stream& stream, const Call& call, const Target& target,
                                                       const utils::HttpHeaders& headers, HttpGetOptions options) {
  const auto aborted = make_error_code(asio::error::operation_aborted);
  auto& cancel = call.cancel;
  const auto& limited = call.limited;

  http::request<http::empty_body> req{http::verb::get, target.path, 11};
  req.set(http::field::host, target.authority);
  for (const auto& [name, value] : headers) req.insert(name, value);
  req.set(http::field::connection, "close");
  auto [wec, wn] = co_await http::async_write(stream, req, cancel(kTuple));
  if (wec || limited.Done()) co_return call.Failed(kErrNoResponse, "", wec ? wec : aborted);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(options.body_limit);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, cancel(kTuple));
  // A body declared longer than the limit is refused with the head; the
  // head itself has arrived then.
  bool truncated = hec == http::error::body_limit && parser.is_header_done();
  if ((hec && !truncated) || limited.Done()) co_return call.Failed(kErrNoResponse, "", hec ? hec : aborted);
  std::string stray;  // bytes after a head that allows no body
  if (!truncated && !parser.is_done()) {
    auto [bec, bn] = co_await http::async_read(stream, buffer, parser, cancel(kTuple));
    if (bec == ssl::error::stream_truncated && parser.need_eof() && !limited.Done()) {
      // A body that ends with the connection, closed without TLS's own
      // goodbye, as many servers do: the end of the connection ends it.
      parser.put_eof(bec);
    }
    if (bec == http::error::body_limit) {
      truncated = true;
    } else if (bec || limited.Done()) {
      co_return call.Failed(kErrBodyRead, "reading body: ", bec ? bec : aborted);
    }
  } else if (const unsigned code = parser.get().result_int(); !truncated && (code == 204 || code == 304)) {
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
      const std::size_t room = std::min(sizeof chunk, want - stray.size());
      auto [sec, rn] = co_await stream.async_read_some(asio::buffer(chunk, room), cancel(kTuple));
      stray.append(chunk, rn);
      if ((sec || limited.Done()) && stray.size() < want) {
        co_return call.Failed(kErrBodyRead, "reading body: ", sec ? sec : aborted);
      }
    }
    if (declared > options.body_limit) truncated = true;
  }
  // No goodbye for TLS: the answer is complete, the connection just ends.
  beast::error_code ignored;
  beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ignored);
  auto& res = parser.get();
  HttpGetResult out{res.result_int(), stray.empty() ? std::move(res.body()) : std::move(stray), truncated};
  if (out.body.size() > options.body_limit) out.body.resize(options.body_limit);
  co_return out;
}

}  // namespace

bool CanFetch(std::string_view url) { return ParseTarget(url).has_value(); }

utils::Status ValidateUrl(std::string_view url) {
  if (url.empty()) return {};
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return Fail(Error(kErrBadUrl, "parse \"" + std::string(url) + "\": " + u.error().message()));
  return {};
}

asio::awaitable<utils::Result<HttpGetResult>> HttpGet(const comm::Context& ctx, std::string_view url,
                                                      const utils::HttpHeaders& headers, HttpGetOptions options) {
  auto target = ParseTarget(url);
  if (!target) co_return Fail(target.error());
  std::shared_ptr<ssl::context> tls;
  if (target->tls) {
    auto made = ClientContext(options.ca_file);
    if (!made) co_return Fail(Error(kErrNoResponse, "Get \"" + std::string(url) + "\": " + made.error().message()));
    tls = std::move(*made);
  }
  auto ex = co_await asio::this_coro::executor;

  // One context bounds the whole exchange: its end (the caller's context or
  // the time limit) cancels whatever operation is waiting.
  auto [limited, release] = comm::WithTimeout(ctx, options.timeout);
  struct Release {
    comm::CancelFunc& f;
    ~Release() { f(); }
  } release_on_exit{release};
  comm::ContextCancellation cancel(limited, ex);
  const Call call{ctx, limited, url, cancel};
  const auto aborted = make_error_code(asio::error::operation_aborted);

  auto endpoints = co_await LookupTcp(limited, target->host, target->port);
  if (!endpoints) {
    if (limited.Done()) co_return call.Failed(kErrNoResponse, "dial tcp: lookup " + target->host + ": ", aborted);
    co_return Fail(Error(kErrNoResponse, "Get \"" + std::string(url) + "\": dial tcp: " + endpoints.error().message()));
  }
  tcp::socket socket(ex);
  if (limited.Done()) co_return call.Failed(kErrNoResponse, "dial tcp " + target->authority + ": ", aborted);
  auto [cec, ep] = co_await asio::async_connect(socket, *endpoints, cancel(kTuple));
  if (cec || limited.Done()) co_return call.Failed(kErrNoResponse, "dial tcp " + target->authority + ": ", cec);

  if (!tls) co_return co_await Exchange(socket, call, *target, headers, options);

  ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  if (auto v = VerifyHost(stream.native_handle(), target->host); !v) {
    co_return Fail(Error(kErrNoResponse, "Get \"" + std::string(url) + "\": " + v.error().message()));
  }
  auto [sec] = co_await stream.async_handshake(ssl::stream_base::client, cancel(kTuple));
  if (sec || limited.Done()) {
    // The verification's own reason says more than the handshake's error.
    const long verified = ::SSL_get_verify_result(stream.native_handle());
    if (!limited.Done() && verified != X509_V_OK) {
      co_return Fail(Error(kErrNoResponse, "Get \"" + std::string(url) +
                                               "\": tls handshake: certificate verify failed: " +
                                               ::X509_verify_cert_error_string(verified)));
    }
    co_return call.Failed(kErrNoResponse, "tls handshake: ", sec ? sec : aborted);
  }
  co_return co_await Exchange(stream, call, *target, headers, options);
}

}  // namespace pulsevane::webclient
