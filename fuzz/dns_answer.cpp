// DNS answers as the diagnosis's public DNS check receives them: a server
// of this process on 127.0.0.1 answers every question with the input, and
// the check (c-ares, asked for A and AAAA records of one name) reads it.
// Whatever comes back, the check ends within its time limit with OK or
// Failed.
//
// Input: one byte of flags, then the answer. The answer's first two bytes
// are replaced by the question's ID, as any answer c-ares looks at has it.
// With flag 1 the question itself is put after the answer's 12-byte header
// (and the header's question count set to one), so that the input's bytes
// are the answer's records.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "comm/context.h"
#include "connmon/diagnostics.h"
#include "fuzz_support.h"

namespace asio = boost::asio;
using asio::ip::udp;
using pulsevane::fuzz::Input;
namespace connmon = pulsevane::connmon;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The fixed part of a DNS message.
constexpr std::size_t kHeader = 12;

struct Server {
  asio::io_context io{1};  // run by the fuzzing thread alone
  udp::socket socket{io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  std::string address = "127.0.0.1:" + std::to_string(socket.local_endpoint().port());
};

Server& TheServer() {
  static Server server;
  return server;
}

// Answers each question until `stop` is set (and the socket cancelled, to
// end a receive under way).
asio::awaitable<void> Answer(udp::socket& socket, const bool& stop, std::string answer, bool with_question) {
  std::array<char, 4096> query{};
  while (!stop) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(query), from, kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec || n < kHeader) continue;
    std::string reply = answer;
    if (with_question && reply.size() >= kHeader) {
      reply.insert(kHeader, query.data() + kHeader, n - kHeader);
      reply[4] = 0;
      reply[5] = 1;
    }
    if (reply.size() >= 2) {
      reply[0] = query[0];
      reply[1] = query[1];
    }
    co_await socket.async_send_to(asio::buffer(reply), from, kTuple);
  }
}

// The check's side; when it ends, the server stops. (A coroutine of its
// own, not a lambda in the extern "C" function below: g++ 12 emits such a
// lambda's symbol twice.)
asio::awaitable<void> Check(Server& s, connmon::Diagnostics& diag, bool& stop,
                            std::optional<connmon::DiagCheckResult>& got) {
  got = co_await diag.PublicDnsCheck(pulsevane::comm::Context::Background());
  stop = true;
  s.socket.cancel();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const bool with_question = (in.Byte() & 1) != 0;
  const std::string answer(in.Rest());
  Server& s = TheServer();

  connmon::Diagnostics::Settings settings;
  settings.hosts = {"probe.test"};
  settings.dns_servers = {s.address};
  // Short, so that an answer c-ares ignores costs little: it then waits out
  // both tries.
  settings.dns_request_timeout = std::chrono::milliseconds(30);
  connmon::Diagnostics diag(std::move(settings));

  std::optional<connmon::DiagCheckResult> got;
  bool stop = false;
  asio::co_spawn(s.io, Answer(s.socket, stop, answer, with_question), asio::detached);
  asio::co_spawn(s.io, Check(s, diag, stop, got), asio::detached);
  s.io.restart();
  s.io.run();
  PV_FUZZ_CHECK(got.has_value());
  PV_FUZZ_CHECK(got->status == connmon::kDiagCheckOk || got->status == connmon::kDiagCheckFailed);
  PV_FUZZ_CHECK((got->status == connmon::kDiagCheckOk) == !got->err.has_value());
  return 0;
}
