/*
 * Runs a loopback HTTPS server for tests that answers one request per connection. Construction
 * makes a fresh certificate authority and a leaf certificate chosen by the mode, writes the
 * authority as PEM, binds the acceptor and then starts a thread that runs the io_context. On that
 * thread, Accept spawns one Serve coroutine per connection. Serve does the TLS handshake, reads
 * one request, asks the handler for an answer, records the target and SNI name, and writes the
 * reply. The test thread reads counters from atomics and the recorded lists under a mutex; the
 * destructor stops the context and joins the thread.
 */
#include "support/https_fake.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace pulsevane::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// as_tuple returns failures as error codes instead of throwing them, so each co_await below checks
// its own error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct KeyFree {
  void operator()(EVP_PKEY* k) const { ::EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { ::X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
  // Each failure becomes an exception, so a broken certificate setup makes the HttpsFake
  // constructor throw.
  if (!ok) throw std::runtime_error(std::string("https fake: ") + what + " failed");
}

Key NewKey() {
  Key k(::EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(k != nullptr, "key generation");
  return k;
}

// A certificate for `key` named `cn`, signed by issuer (with issuer_key),
// or self-signed when issuer is null; `extensions` as in openssl.cnf, in
// order (a subject key identifier before an authority key identifier).
Cert NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
             const std::vector<std::pair<int, std::string>>& extensions) {
  Cert c(::X509_new());
  Check(c != nullptr, "X509_new");
  X509* x = c.get();
  Check(::X509_set_version(x, X509_VERSION_3) == 1, "X509_set_version");
  Check(::ASN1_INTEGER_set(::X509_get_serialNumber(x), serial) == 1, "serial number");
  // Valid from an hour ago, so that clock steps between the two sides do
  // not matter, for a week.
  Check(::X509_gmtime_adj(::X509_getm_notBefore(x), -3600) != nullptr, "notBefore");
  Check(::X509_gmtime_adj(::X509_getm_notAfter(x), 7L * 24 * 3600) != nullptr, "notAfter");
  Check(::X509_set_pubkey(x, key) == 1, "X509_set_pubkey");
  X509_NAME* name = ::X509_get_subject_name(x);
  Check(::X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                     -1, -1, 0) == 1,
        "subject name");
  // When self-signed, the issuer name is the subject itself, and the signature below uses the
  // certificate's own key.
  Check(::X509_set_issuer_name(x, issuer != nullptr ? ::X509_get_subject_name(issuer) : name) == 1, "issuer name");
  X509V3_CTX v3;
  ::X509V3_set_ctx(&v3, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = ::X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    Check(ext != nullptr, "extension");
    const int added = ::X509_add_ext(x, ext, -1);
    ::X509_EXTENSION_free(ext);
    Check(added == 1, "X509_add_ext");
  }
  Check(::X509_sign(x, issuer_key != nullptr ? issuer_key : key, ::EVP_sha256()) > 0, "X509_sign");
  return c;
}

Cert NewAuthority(EVP_PKEY* key, const std::string& cn, long serial) {
  return NewCert(key, cn, nullptr, nullptr, serial,
                 {{NID_basic_constraints, "critical,CA:TRUE"},
                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                  {NID_subject_key_identifier, "hash"}});
}

void WritePem(X509* cert, const std::string& path) {
  BIO* bio = ::BIO_new_file(path.c_str(), "w");
  Check(bio != nullptr, "opening the PEM file");
  const int written = ::PEM_write_bio_X509(bio, cert);
  ::BIO_free(bio);
  Check(written == 1, "writing the PEM file");
}

}  // namespace

struct HttpsFake::Impl {
  Mode mode;
  Handler handler;
  TempDir dir;
  std::string ca_path;
  // Declared before the io_context: sessions that are still open when it
  // goes refer to it.
  ssl::context tls{ssl::context::tls_server};
  // Atomic because the server thread increments these while the test thread reads them through
  // Requests() and Connections().
  std::atomic<int> requests{0};
  std::atomic<int> connections{0};
  // Guards targets and server_names, which both threads touch.
  mutable std::mutex mu;
  std::vector<std::string> targets;
  std::vector<std::string> server_names;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Keeps silent connections open until the server goes; nothing is ever read from them or written
  // to them.
  std::vector<tcp::socket> silent;  // held open, on the server's thread only
  unsigned short port = 0;
  std::thread thread;

  std::string extra_host;

  Impl(Mode m, Handler h, std::string host = {}, unsigned short at = 0)
      : mode(m), handler(std::move(h)), extra_host(std::move(host)) {
    // Certificates are made first, so a failure throws before anything listens or a thread starts.
    MakeCertificates();
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system pick a free port; local_endpoint then reads back the port actually
    // bound.
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), at));
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, Accept(), asio::detached);
    // The thread is started last because it uses every member set up above.
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    // stop ends run() even while coroutines still wait; after the join, the members are destroyed,
    // the context among them.
    io.stop();
    thread.join();
  }

  void MakeCertificates() {
    const Key ca_key = NewKey();
    const Cert ca = NewAuthority(ca_key.get(), "PulseVane test authority", 1);
    ca_path = dir.Path() + "/ca.pem";
    // ca.pem always holds this authority, also in kUntrusted mode, where the leaf is signed by the
    // other one.
    WritePem(ca.get(), ca_path);

    // The untrusted server's authority is one the client is not told of.
    Key other_key;
    Cert other;
    if (mode == Mode::kUntrusted) {
      other_key = NewKey();
      other = NewAuthority(other_key.get(), "PulseVane other authority", 1);
    }
    X509* issuer = other ? other.get() : ca.get();
    EVP_PKEY* issuer_key = other ? other_key.get() : ca_key.get();
    std::string names = mode == Mode::kWrongHost ? "DNS:elsewhere.test" : "DNS:localhost,IP:127.0.0.1";
    if (!extra_host.empty()) names += ",DNS:" + extra_host;
    const Key key = NewKey();
    const Cert cert = NewCert(key.get(), mode == Mode::kWrongHost ? "elsewhere.test" : "localhost", issuer,
                              issuer_key, 2,
                              {{NID_basic_constraints, "critical,CA:FALSE"},
                               {NID_key_usage, "critical,digitalSignature"},
                               {NID_ext_key_usage, "serverAuth"},
                               {NID_subject_alt_name, names},
                               {NID_subject_key_identifier, "hash"},
                               {NID_authority_key_identifier, "keyid:always"}});
    // Only the leaf is installed, with no chain, so the client must already trust its signer.
    Check(::SSL_CTX_use_certificate(tls.native_handle(), cert.get()) == 1, "SSL_CTX_use_certificate");
    Check(::SSL_CTX_use_PrivateKey(tls.native_handle(), key.get()) == 1, "SSL_CTX_use_PrivateKey");
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      // operation_aborted ends the loop; any other accept error just waits for the next
      // connection.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      // Counted before the mode is checked, so silent connections and failed handshakes are
      // included.
      ++connections;
      if (mode == Mode::kSilent) {
        silent.push_back(std::move(socket));
        continue;
      }
      asio::co_spawn(io, Serve(std::move(socket)), asio::detached);
    }
  }

  Answer Respond(const std::string& target, const Fields& fields) {
    // Without a handler the answer is a default Answer: 200 with no body.
    if (!handler) return {};
    try {
      return handler(target, fields);
    } catch (const std::exception& e) {
      // A throwing handler yields a 500 whose body is the exception's message.
      return Answer{.status = 500, .body = e.what()};
    }
  }

  asio::awaitable<void> Serve(tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    // A failed handshake, such as a client refusing the certificate, ends the session without
    // recording a request.
    if (hec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(stream, buffer, req, kTuple);
    if (rec) co_return;
    Fields fields;
    for (const auto& f : req) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    const std::string target(req.target());
    // Null when the client named no server; it is then recorded as "".
    const char* sni = ::SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    Answer answer = Respond(target, fields);
    {
      std::lock_guard lock(mu);
      targets.push_back(target);
      server_names.emplace_back(sni != nullptr ? sni : "");
    }
    // Incremented after the lists are appended to, so once Requests() reads n, Targets() and
    // ServerNames() hold at least n entries.
    ++requests;

    http::response<http::string_body> res;
    res.version(11);
    res.result(answer.status);
    for (const auto& [name, value] : answer.headers) res.insert(name, value);
    // set replaces any Connection field the handler gave.
    res.set(http::field::connection, "close");
    res.body() = std::move(answer.body);
    // Not prepare_payload(): Beast refuses a body with a 204 or 304, which
    // a test may want to send anyway.
    if (!answer.close_delimited && res.find(http::field::content_length) == res.end()) {
      res.content_length(res.body().size());
    }
    // A client gone before the answer is nothing to report.
    co_await http::async_write(stream, res, kTuple);
    beast::error_code ignored;
    // Shuts down only the TCP socket, with no TLS shutdown, so the client never gets a
    // close_notify.
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  }
};

HttpsFake::HttpsFake(Handler handler) : HttpsFake(Mode::kGood, std::move(handler)) {}

HttpsFake::HttpsFake(Mode mode, Handler handler) : impl_(std::make_unique<Impl>(mode, std::move(handler))) {}

HttpsFake::HttpsFake(std::string host, unsigned short port, Handler handler)
    : impl_(std::make_unique<Impl>(Mode::kGood, std::move(handler), std::move(host), port)) {}

HttpsFake::~HttpsFake() = default;

unsigned short HttpsFake::Port() const { return impl_->port; }

std::string HttpsFake::CaFile() const { return impl_->ca_path; }

std::string HttpsFake::Url(std::string_view path) const {
  // "localhost" is among the certificate's names in every mode except kWrongHost, so a client
  // checking the host accepts it.
  return "https://localhost:" + std::to_string(impl_->port) + std::string(path);
}

int HttpsFake::Requests() const { return impl_->requests; }

std::vector<std::string> HttpsFake::Targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

std::vector<std::string> HttpsFake::ServerNames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->server_names;
}

int HttpsFake::Connections() const { return impl_->connections; }

}  // namespace pulsevane::testing
