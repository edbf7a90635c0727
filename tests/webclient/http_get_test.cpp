// HttpGet against servers of the test's own on 127.0.0.1: HTTPS with a
// certificate authority made for the test, and plain HTTP.

#include "webclient/http_get.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/await.h"
#include "support/fake_http_server.h"
#include "support/https_fake.h"
#include "support/process.h"

namespace pulsevane::webclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::HttpsFake;
using Clock = std::chrono::steady_clock;

using testing::Await;

// Runs HttpGet under the background context and blocks until it is done, so each case reads as a
// plain call. Options and headers default to empty.
utils::Result<HttpGetResult> Get(const std::string& url, HttpGetOptions options = {},
                                 const utils::HttpHeaders& headers = {}) {
  return Await(HttpGet(comm::Context::Background(), url, headers, options));
}

// Gives the error text, or "no error" on success, so assertion messages can print it in either
// case.
std::string Message(const utils::Result<HttpGetResult>& r) { return r ? "no error" : r.error().message(); }

// Replaces the first "localhost" (9 characters) with host. The URL must contain "localhost".
std::string WithHost(std::string url, const std::string& host) {
  const auto at = url.find("localhost");
  return url.replace(at, 9, host);
}

// The same request by name and by address: the certificate names both, and
// only the name goes out as SNI.
TEST(HttpsGetTest, AnswersAndCarriesTheRequest) {
  // The handler records fields from the server's side, so seen is guarded by mu.
  std::mutex mu;
  std::vector<HttpsFake::Fields> seen;
  HttpsFake server([&](const std::string& target, const HttpsFake::Fields& fields) {
    std::lock_guard lock(mu);
    seen.push_back(fields);
    // The body echoes the target, so the test can see that the path and the query reached the
    // server unchanged.
    return HttpsFake::Answer{.status = 200, .body = "{\"ip\":\"192.0.2.7\"}" + target};
  });
  const std::string ca = server.CaFile();
  const HttpGetOptions options{.timeout = 5s, .ca_file = ca.c_str()};
  const utils::HttpHeaders headers{{"User-Agent", "PulseVane/test"}, {"Accept", "application/json"}};
  // The name goes first and the address second; the indices into seen and the order of ServerNames
  // rely on this order.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto r = Get(WithHost(server.Url("/ip?format=json"), host), options, headers);
    ASSERT_TRUE(r) << host << ": " << Message(r);
    EXPECT_EQ(r->status, 200u) << host;
    EXPECT_EQ(r->body, "{\"ip\":\"192.0.2.7\"}/ip?format=json") << host;
    EXPECT_FALSE(r->truncated) << host;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  // The Host field carries the port as well, for example "localhost:" followed by the server's
  // port.
  const std::string authority = ":" + std::to_string(server.Port());
  const std::vector<std::string> hosts{"localhost" + authority, "127.0.0.1" + authority};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The exact field set is compared, so an extra or missing header, such as the Connection:
    // close the client adds, fails the case.
    const HttpsFake::Fields want{
        {"Host", hosts[i]}, {"User-Agent", "PulseVane/test"}, {"Accept", "application/json"}, {"Connection", "close"}};
    EXPECT_EQ(seen[i], want) << i;
  }
  // SNI carries names only, so the request by address sends none and shows up as the empty string.
  EXPECT_EQ(server.ServerNames(), (std::vector<std::string>{"localhost", ""}));
}

TEST(HttpsGetTest, BodiesOverTLS) {
  // A body this large cannot fit in one TLS record, so the read has to span many records.
  const std::string big(300 * 1024, 'x');  // many TLS records
  struct Case {
    const char* name;
    HttpsFake::Answer answer;
    std::size_t body_limit;
    std::optional<std::string> want_body;  // none: kErrBodyRead; truncated: the body's start at most
    bool want_truncated;
  };
  // A body past the limit is cut whether it was declared by length or delimited by the
  // connection's close. A connection that ends before its declared length is a body read error.
  const Case cases[] = {
      {"long body read in full", {.body = big}, 1024 * 1024, big, false},
      {"declared longer than the limit", {.body = big}, 1000, big.substr(0, 1000), true},
      {"goes on past the limit", {.body = big, .close_delimited = true}, 1000, big.substr(0, 1000), true},
      {"body that ends with the connection", {.body = "hello", .close_delimited = true}, 1024, "hello", false},
      {"connection ends before the declared length", {.body = "hello", .headers = {{"Content-Length", "100"}}},
       1024, std::nullopt, false},
      // A captive portal's trick, over TLS too.
      {"204 with a body", {.status = 204, .body = "<p>login</p>"}, 1024, "<p>login</p>", false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh server and its own authority file.
    HttpsFake server([&](const std::string&, const HttpsFake::Fields&) { return c.answer; });
    const std::string ca = server.CaFile();
    auto r = Get(server.Url(), {.timeout = 5s, .body_limit = c.body_limit, .ca_file = ca.c_str()});
    if (!c.want_body) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(kErrBodyRead)) << c.name << ": " << Message(r);
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << Message(r);
    EXPECT_EQ(r->status, c.answer.status) << c.name;
    EXPECT_EQ(r->truncated, c.want_truncated) << c.name;
    if (c.want_truncated) {
      // A truncated body is only required to be a prefix of the full one, at most the limit long.
      EXPECT_TRUE(c.want_body->starts_with(r->body)) << c.name;
    } else {
      EXPECT_EQ(r->body, *c.want_body) << c.name;
    }
  }
}

// A certificate that does not verify fails the request at the handshake:
// the server never sees a request.
TEST(HttpsGetTest, CertificateThatDoesNotVerifyIsNoResponse) {
  using Mode = HttpsFake::Mode;
  struct Case {
    const char* name;
    Mode mode;
    const char* host;
    bool trust_test_authority;
    const char* why;
  };
  // The last case serves a good certificate but leaves out the test authority, so verification
  // still fails against the system's authorities alone.
  const Case cases[] = {
      {"another authority", Mode::kUntrusted, "localhost", true, "unable to get local issuer certificate"},
      {"another host", Mode::kWrongHost, "localhost", true, "hostname mismatch"},
      {"another address", Mode::kWrongHost, "127.0.0.1", true, "IP address mismatch"},
      {"only the system's authorities", Mode::kGood, "localhost", false, "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    HttpsFake server(c.mode);
    const std::string ca = server.CaFile();
    HttpGetOptions options{.timeout = 5s};
    // With ca_file left unset, only the system's authorities are trusted.
    if (c.trust_test_authority) options.ca_file = ca.c_str();
    auto r = Get(WithHost(server.Url(), c.host), options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(kErrNoResponse)) << c.name;
    // The message names the stage and then the verifier's reason, which differs for an unknown
    // issuer, a wrong name and a wrong address.
    EXPECT_NE(Message(r).find(std::string("tls handshake: certificate verify failed: ") + c.why), std::string::npos)
        << c.name << ": " << Message(r);
    // One connection and no request show that the failure came at the handshake, before anything
    // was sent.
    EXPECT_EQ(server.Connections(), 1) << c.name;
    EXPECT_EQ(server.Requests(), 0) << c.name;
  }
}

// The test authority is trusted by the request that names it, and by no
// other request before or after it.
TEST(HttpsGetTest, AnExtraAuthorityIsTrustedForItsRequestOnly) {
  HttpsFake server(nullptr);
  const std::string ca = server.CaFile();
  const HttpGetOptions with{.timeout = 5s, .ca_file = ca.c_str()};
  const HttpGetOptions without{.timeout = 5s};
  // The order without, with, without checks that the authority does not reach other requests,
  // neither before the request that names it nor after it. Only the middle request gets through.
  EXPECT_FALSE(Get(server.Url(), without));
  EXPECT_TRUE(Get(server.Url(), with));
  EXPECT_FALSE(Get(server.Url(), without));
  EXPECT_EQ(server.Requests(), 1);

  const std::string missing = ca + ".missing";
  // An authority file that cannot be loaded also fails as no response, and the message names the
  // path.
  auto r = Get(server.Url(), {.timeout = 5s, .ca_file = missing.c_str()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrNoResponse));
  EXPECT_NE(Message(r).find("loading the authority " + missing), std::string::npos) << Message(r);
}

// A server that takes the connection and never answers the handshake: the
// time limit ends the wait, and so does the end of the caller's context.
TEST(HttpsGetTest, SilentServerEndsAtTheLimitOrTheCallersEnd) {
  HttpsFake server(HttpsFake::Mode::kSilent);
  const std::string ca = server.CaFile();
  // By address: the whole limit goes to the handshake.
  const std::string url = WithHost(server.Url(), "127.0.0.1");
  {
    // Timing is measured around the call to check that the limit, not some longer wait, ends it.
    const auto start = Clock::now();
    auto r = Get(url, {.timeout = 300ms, .ca_file = ca.c_str()});
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrNoResponse));
    EXPECT_NE(Message(r).find("tls handshake: Client.Timeout exceeded"), std::string::npos) << Message(r);
    // The request takes at least the limit and well under 5 s, so the limit is what ended it.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
  }
  {
    // The cancel function ends ctx; the canceller thread calls it.
    const auto [ctx, cancel] = comm::WithCancel(comm::Context::Background());
    std::thread canceller([cancel = cancel, &server] {
      // The first connection came from the block above, so waiting for a second one plus 100 ms
      // puts the cancel inside this request's handshake.
      testing::Eventually([&] { return server.Connections() == 2; }, 5s);
      std::this_thread::sleep_for(100ms);  // into the handshake
      cancel();
    });
    const utils::HttpHeaders none;
    const auto start = Clock::now();
    // The limit is 60 s, so finishing within 5 s can only come from the cancel.
    auto r = Await(HttpGet(ctx, url, none, {.timeout = 60s, .ca_file = ca.c_str()}));
    const auto took = Clock::now() - start;
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_NE(Message(r).find("tls handshake: context canceled"), std::string::npos) << Message(r);
    EXPECT_LT(took, 5s);
  }
  // Exactly two connections means neither request retried.
  EXPECT_EQ(server.Connections(), 2);
}

// A redirect is the answer: its target is never asked for.
TEST(HttpsGetTest, RedirectIsNotFollowed) {
  HttpsFake server([](const std::string& target, const HttpsFake::Fields&) {
    // The root answers 301 and any other target 200. Targets holding only "/" proves that /login
    // was never requested.
    if (target == "/") return HttpsFake::Answer{.status = 301, .body = "moved", .headers = {{"Location", "/login"}}};
    return HttpsFake::Answer{.status = 200, .body = "login page"};
  });
  const std::string ca = server.CaFile();
  auto r = Get(server.Url(), {.timeout = 5s, .ca_file = ca.c_str()});
  ASSERT_TRUE(r) << Message(r);
  EXPECT_EQ(r->status, 301u);
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(server.Targets(), std::vector<std::string>{"/"});
}

// Requests on a pool's threads at once, the first of them making the shared
// context: those naming the test authority get their answer, the others
// fail verification.
TEST(HttpsGetTest, ConcurrentRequestsOnAPool) {
  HttpsFake server(nullptr);
  const std::string ca = server.CaFile();
  const std::string url = server.Url();
  const utils::HttpHeaders none;
  const comm::Context background = comm::Context::Background();  // outlives the requests
  asio::thread_pool pool(4);
  constexpr int kRequests = 8;
  std::vector<std::future<utils::Result<HttpGetResult>>> answers;
  for (int i = 0; i < kRequests; ++i) {
    HttpGetOptions options{.timeout = 10s};
    // Even-numbered requests trust the test authority and odd-numbered ones do not, so half should
    // succeed and half fail verification.
    if (i % 2 == 0) options.ca_file = ca.c_str();
    // Each request runs on its own strand of a four-thread pool, so up to four run at once, and
    // each result comes back as a future.
    answers.push_back(asio::co_spawn(asio::make_strand(pool), HttpGet(background, url, none, options), asio::use_future));
  }
  for (int i = 0; i < kRequests; ++i) {
    // A bounded wait makes a hung request fail the test instead of blocking it.
    ASSERT_EQ(answers[i].wait_for(20s), std::future_status::ready) << i;
    auto r = answers[i].get();
    if (i % 2 == 0) {
      ASSERT_TRUE(r) << i << ": " << Message(r);
      EXPECT_EQ(r->status, 200u) << i;
    } else {
      ASSERT_FALSE(r) << i;
      EXPECT_NE(Message(r).find("certificate verify failed"), std::string::npos) << i << ": " << Message(r);
    }
  }
  // The pool is joined before the server's count is read, so every coroutine has finished.
  pool.join();
  // Only the four requests that trusted the authority got past the handshake to send a request.
  EXPECT_EQ(server.Requests(), kRequests / 2);
}

TEST(HttpGetTest, PlainHTTP) {
  FakeHttpServer server;
  using Mode = FakeHttpServer::Mode;
  struct Case {
    const char* name;
    Mode mode;
    unsigned want_status;
    const char* want_body;
  };
  // Over plain HTTP, a 204 that carries a body still returns that body, and a 301 comes back as
  // the answer with an empty body.
  const Case cases[] = {
      {"204", Mode::k204, 204, ""},
      {"204 with a body", Mode::k204WithBody, 204, "hello"},
      {"200", Mode::k200, 200, "<p>login</p>"},
      {"301", Mode::k301, 301, ""},
  };
  const utils::HttpHeaders headers{{"User-Agent", "PulseVane/test"}};
  for (const auto& c : cases) {
    server.SetMode(c.mode);
    // The count is taken before each case, so it can check that each Get makes exactly one
    // request.
    const int before = server.Requests();
    auto r = Get(server.Url(), {.timeout = 5s}, headers);
    ASSERT_TRUE(r) << c.name << ": " << Message(r);
    EXPECT_EQ(r->status, c.want_status) << c.name;
    EXPECT_EQ(r->body, c.want_body) << c.name;
    EXPECT_EQ(server.Requests(), before + 1) << c.name;
  }
  for (const auto& head : server.Heads()) {
    // Every request line uses GET and HTTP/1.1 for /generate_204, and each head carries the given
    // User-Agent.
    EXPECT_TRUE(head.starts_with("GET /generate_204 HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("User-Agent: PulseVane/test\r\n"), std::string::npos) << head;
  }
  // The authority of a request is for HTTPS only.
  server.SetMode(Mode::k204);
  // The authority path does not exist, yet the plain request succeeds because the authority is
  // used only for HTTPS.
  auto r = Get(server.Url(), {.timeout = 5s, .ca_file = "/nonexistent/ca.pem"});
  ASSERT_TRUE(r) << Message(r);
  EXPECT_EQ(r->status, 204u);
}

TEST(HttpGetTest, CanFetch) {
  struct Case {
    const char* url;
    bool want;
  };
  // Only http and https URLs with a non-empty host and a port of at most 65535 are accepted; a
  // bracketed IPv6 host counts. Other schemes, a missing scheme, a malformed "//" and the empty
  // string are refused.
  const Case cases[] = {
      {"http://probe.example/generate_204", true},
      {"https://probe.example/generate_204", true},
      {"https://probe.example:8443", true},
      {"https://[2001:db8::1]/", true},
      {"http://192.0.2.1:8080/x?y=z", true},
      {"ftp://probe.example/", false},
      {"ws://probe.example/", false},
      {"https:///generate_204", false},
      {"https:/generate_204", false},
      {"https://probe.example:99999/", false},
      {"probe.example/generate_204", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CanFetch(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace pulsevane::webclient
