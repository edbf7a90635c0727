// HTTP answers as the connectivity probe, the captive-portal check and the
// public-address lookup receive them: a server of this process on 127.0.0.1
// reads the request, sends the input as its whole answer and closes; the
// real client (HttpGet) reads it over TCP with the body limit its caller
// uses. The public-address lookup's answer then goes through its parser.
//
// Input: one byte choosing the caller (even: the probe and the portal
// check, which read one byte of body; odd: the public-address lookup), then
// the bytes of the answer.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "comm/context.h"
#include "fuzz_support.h"
#include "netmon/network_monitor.h"
#include "webclient/http_get.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using pulsevane::fuzz::Input;
namespace webclient = pulsevane::webclient;

namespace {

// As the public-address lookup reads its answer.
constexpr std::size_t kPublicIpBodyLimit = 64 * 1024;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Server {
  asio::io_context io{1};  // run by the fuzzing thread alone
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/generate_204";
};

Server& TheServer() {
  static Server server;
  return server;
}

// One connection: the request's head is read, the answer written, then the
// sending side closed; the socket closes once the client has gone.
asio::awaitable<void> Answer(tcp::acceptor& acceptor, std::string answer) {
  auto [aec, socket] = co_await acceptor.async_accept(kTuple);
  if (aec) co_return;
  asio::streambuf request(64 * 1024);
  co_await asio::async_read_until(socket, request, "\r\n\r\n", kTuple);
  co_await asio::async_write(socket, asio::buffer(answer), kTuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  char rest[512];
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(rest), kTuple);
    if (rec) break;
  }
}

using Got = std::optional<pulsevane::utils::Result<webclient::HttpGetResult>>;

// The client's side: one GET of the server's URL. (A coroutine of its own,
// not a lambda in the extern "C" function below: g++ 12 emits such a
// lambda's symbol twice.)
asio::awaitable<void> Fetch(Server& s, webclient::HttpGetOptions options, Got& got) {
  auto r = co_await webclient::HttpGet(pulsevane::comm::Context::Background(), s.url, {}, options);
  got.emplace(std::move(r));
  // A client that failed before connecting leaves the accept waiting.
  s.acceptor.cancel();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const bool public_ip = (in.Byte() & 1) != 0;
  const std::string answer(in.Rest());
  Server& s = TheServer();
  const webclient::HttpGetOptions options{.timeout = std::chrono::seconds(5),
                                          .body_limit = public_ip ? kPublicIpBodyLimit : 1};

  Got got;
  asio::co_spawn(s.io, Answer(s.acceptor, answer), asio::detached);
  asio::co_spawn(s.io, Fetch(s, options, got), asio::detached);
  s.io.restart();
  s.io.run();
  PV_FUZZ_CHECK(got.has_value());
  const auto& r = *got;
  if (!r) return 0;
  // Three digits, as the status line has them (HTTP's grammar allows any).
  PV_FUZZ_CHECK(r->status <= 999);
  PV_FUZZ_CHECK(r->body.size() <= options.body_limit);
  if (public_ip && r->status == 200 && !r->truncated) {
    if (auto parsed = pulsevane::netmon::ParsePublicIpAnswer(r->body)) {
      PV_FUZZ_CHECK(parsed->first.Empty() || parsed->first.bytes.size() == 16);
    }
  }
  return 0;
}
