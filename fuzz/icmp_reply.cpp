// The ICMP answers a ping socket hands over (ICMP header first): how each is
// classified, and the attempt loop that reads them one after another.
//
// Input: one byte for the family (low bit: IPv6), one for the attempts, then
// the messages, each a length byte and that many bytes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "comm/context.h"
#include "connmon/icmp.h"
#include "fuzz_support.h"

namespace connmon = pulsevane::connmon;
using pulsevane::fuzz::Input;

namespace {

class ScriptedEndpoint final : public connmon::EchoEndpoint {
 public:
  explicit ScriptedEndpoint(std::vector<std::vector<std::uint8_t>> answers) : answers_(std::move(answers)) {}
  pulsevane::utils::Status Send(std::span<const std::uint8_t> request) override {
    PV_FUZZ_CHECK(request.size() == connmon::kEchoRequestSize);
    ++sends_;
    return {};
  }
  boost::asio::awaitable<std::optional<std::size_t>> Receive(pulsevane::comm::Context, std::span<std::uint8_t> buffer,
                                                             std::chrono::nanoseconds) override {
    PV_FUZZ_CHECK(buffer.size() == connmon::kEchoReadBufferSize);
    if (next_ == answers_.size()) co_return std::nullopt;  // silence
    const auto& a = answers_[next_++];
    const std::size_t n = std::min(a.size(), buffer.size());
    if (n > 0) std::memcpy(buffer.data(), a.data(), n);
    co_return n;
  }
  int Sends() const { return sends_; }

 private:
  std::vector<std::vector<std::uint8_t>> answers_;
  std::size_t next_ = 0;
  int sends_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const auto family = (in.Byte() & 1) != 0 ? connmon::IcmpFamily::kIpv6 : connmon::IcmpFamily::kIpv4;
  const int attempts = in.Byte() % 8;
  std::vector<std::vector<std::uint8_t>> answers;
  while (!in.empty()) {
    std::vector<std::uint8_t> msg(in.Byte());
    for (auto& b : msg) b = in.Byte();
    const auto kind = connmon::ParseEchoReply(family, msg);
    const std::uint8_t reply_type = family == connmon::IcmpFamily::kIpv4 ? 0 : 129;
    if (kind == connmon::EchoAnswer::kReply) PV_FUZZ_CHECK(!msg.empty() && msg[0] == reply_type);
    if (msg.size() >= connmon::kEchoRequestSize && msg[0] == reply_type) {
      PV_FUZZ_CHECK(kind == connmon::EchoAnswer::kReply);
    }
    answers.push_back(std::move(msg));
  }
  const auto request = connmon::EncodeEchoRequest(family, 0x1234, 1);
  ScriptedEndpoint endpoint(answers);
  boost::asio::io_context io;
  auto run = boost::asio::co_spawn(io,
                                   connmon::RunEchoAttempts(pulsevane::comm::Context::Background(), family, endpoint,
                                                            request, std::chrono::milliseconds(1), attempts),
                                   boost::asio::use_future);
  io.run();  // the scripted endpoint never waits
  auto r = run.get();
  PV_FUZZ_CHECK(r.has_value());
  PV_FUZZ_CHECK(endpoint.Sends() <= attempts);
  return 0;
}
