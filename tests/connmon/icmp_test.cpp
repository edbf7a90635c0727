/*
 * Tests ICMP echo probing at three levels: the codec that picks an address family, builds an echo
 * request and classifies a reply; the attempt loop RunEchoAttempts, driven over a scripted
 * endpoint that records each send and wait; and IcmpPing over real ping sockets inside a private
 * network namespace. The real-socket tests read the namespace's kernel counters of echo requests
 * before and after each ping. That way they check how many requests each family sent, not only the
 * result. They skip themselves outside such a namespace, and some of them change the namespace's
 * routes or its ping group range.
 */
#include "connmon/icmp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/await.h"
#include "support/netns.h"

namespace pulsevane::connmon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using testing::Await;

// Runs IcmpPing to completion through Await, so each case gets the probe's result synchronously: a
// bool saying whether a reply came, or an error.
utils::Result<bool> Ping(const comm::Context& ctx, const Bytes& address, std::chrono::nanoseconds timeout,
                         int attempts) {
  return Await(IcmpPing(ctx, address, timeout, attempts));
}

const Bytes kLoopback4{127, 0, 0, 1};
const Bytes kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Bytes kMappedLoopback4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

// ---- Messages ----

TEST(ICMPCodecTest, PingFamily) {
  struct Case {
    const char* name;
    Bytes address;
    std::optional<IcmpFamily> want;  // none: an error
  };
  // The family is IPv4 for 4 bytes, or for 16 bytes whose first ten are zero and next two are
  // 0xff. Any other 16 bytes is IPv6, and every other length is an error.
  const Case cases[] = {
      {"4 bytes", kLoopback4, IcmpFamily::kIpv4},
      {"IPv4-mapped", kMappedLoopback4, IcmpFamily::kIpv4},
      {"IPv6", kLoopback6, IcmpFamily::kIpv6},
      {"IPv4-compatible is not mapped", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}, IcmpFamily::kIpv6},
      {"ffff not right after ten zeros", {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 127, 0, 0, 1}, IcmpFamily::kIpv6},
      {"empty", {}, std::nullopt},
      {"3 bytes", {127, 0, 0}, std::nullopt},
      {"5 bytes", {127, 0, 0, 1, 0}, std::nullopt},
      {"15 bytes", Bytes(15, 0), std::nullopt},
      {"17 bytes", Bytes(17, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = PingFamily(c.address);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      // A rejected address must make IcmpPing fail too, with an error that is not the
      // not-permitted one and whose message contains the length, e.g. "15" for the 15-byte case.
      ASSERT_FALSE(got);
      // IcmpPing refuses such an address before it opens anything, so this
      // needs no namespace.
      const auto ping = Ping(comm::Context::Background(), c.address, 10ms, 1);
      ASSERT_FALSE(ping);
      EXPECT_FALSE(ping.error().Is(kErrIcmpNotPermitted));
      EXPECT_NE(ping.error().message().find(std::to_string(c.address.size())), std::string::npos)
          << ping.error().message();
    }
  }
}

TEST(ICMPCodecTest, EncodeEchoRequest) {
  struct Case {
    const char* name;
    IcmpFamily family;
    std::uint16_t identifier;
    Bytes want;
  };
  // Expected checksums are the ones' complement of the 16-bit word sum. For identifier 0x1234:
  // 0x0800 + 0x1234 + 0x0001 = 0x1a35, which complements to 0xe5ca. For 0xffff the sum 0x10800
  // folds to 0x0801, which complements to 0xf7fe. Sequence number 1 ends each message.
  const Case cases[] = {
      {"IPv4", IcmpFamily::kIpv4, 0x1234, {0x08, 0, 0xe5, 0xca, 0x12, 0x34, 0, 1}},
      // 0x0800 + 0xffff + 0x0001 carries out of 16 bits and folds back in.
      {"IPv4 checksum with end-around carry", IcmpFamily::kIpv4, 0xffff, {0x08, 0, 0xf7, 0xfe, 0xff, 0xff, 0, 1}},
      // The kernel fills in the ICMPv6 checksum.
      {"IPv6", IcmpFamily::kIpv6, 0x1234, {0x80, 0, 0, 0, 0x12, 0x34, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = EncodeEchoRequest(c.family, c.identifier, 1);
    EXPECT_EQ(Bytes(m.begin(), m.end()), c.want);
  }
}

TEST(ICMPCodecTest, ParseEchoReply) {
  struct Case {
    const char* name;
    IcmpFamily family;
    Bytes message;
    EchoAnswer want;
  };
  // Type 0 is an IPv4 echo reply and 129 an IPv6 one, each counted only on its own family. A
  // message shorter than four bytes is unparsable, and so is a reply type with fewer than eight
  // bytes. Any other type with a full four-byte header is kOther.
  const Case cases[] = {
      {"IPv4 echo reply", IcmpFamily::kIpv4, {0, 0, 0xff, 0xfe, 0, 1, 0, 1}, EchoAnswer::kReply},
      {"IPv6 echo reply", IcmpFamily::kIpv6, {129, 0, 0, 0, 0, 1, 0, 1}, EchoAnswer::kReply},
      // Identifier and sequence number are not compared.
      {"reply to another identifier and sequence",
       IcmpFamily::kIpv4,
       {0, 0, 0, 0, 0xab, 0xcd, 0, 9},
       EchoAnswer::kReply},
      {"reply with data", IcmpFamily::kIpv6, {129, 0, 0, 0, 0, 1, 0, 1, 'p', 'v'}, EchoAnswer::kReply},
      {"IPv6 reply type on an IPv4 socket", IcmpFamily::kIpv4, {129, 0, 0, 0, 0, 1, 0, 1}, EchoAnswer::kOther},
      {"IPv4 reply type on an IPv6 socket", IcmpFamily::kIpv6, {0, 0, 0, 0, 0, 1, 0, 1}, EchoAnswer::kOther},
      {"echo request", IcmpFamily::kIpv4, {8, 0, 0, 0, 0, 1, 0, 1}, EchoAnswer::kOther},
      {"destination unreachable", IcmpFamily::kIpv4, {3, 1, 0, 0, 0, 0, 0, 0}, EchoAnswer::kOther},
      {"unknown type, header only", IcmpFamily::kIpv6, {200, 0, 0, 0}, EchoAnswer::kOther},
      {"empty", IcmpFamily::kIpv4, {}, EchoAnswer::kUnparsable},
      {"shorter than a header", IcmpFamily::kIpv6, {129, 0, 0}, EchoAnswer::kUnparsable},
      {"echo reply without identifier and sequence", IcmpFamily::kIpv4, {0, 0, 0, 0}, EchoAnswer::kUnparsable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseEchoReply(c.family, c.message), c.want);
  }
}

// ---- The attempt loop, over a scripted endpoint ----

const Bytes kReply4{0, 0, 0, 0, 0, 1, 0, 1};
// Per the codec cases above, kUnreachable4 parses as kOther and the two-byte kTruncated as
// kUnparsable.
const Bytes kUnreachable4{3, 1, 0, 0, 0, 0, 0, 0};
const Bytes kTruncated{0, 0};

// Stands in for the socket. Send records each request and fails with send_error when that is set.
// Each Receive records its timeout and answers from the script entry for that wait, in order.
class ScriptedEndpoint : public EchoEndpoint {
 public:
  // One entry per wait: the message that arrives, or none for silence.
  std::vector<std::optional<Bytes>> answers;
  std::optional<std::string> send_error;
  // Runs inside each Receive before the answer is given, so a test can cancel the context while
  // the loop is waiting.
  std::function<void()> during_wait;

  std::vector<Bytes> sent;
  std::vector<std::chrono::nanoseconds> waits;

  utils::Status Send(std::span<const std::uint8_t> request) override {
    sent.emplace_back(request.begin(), request.end());
    if (send_error) return utils::Fail(*send_error);
    return {};
  }

  asio::awaitable<std::optional<std::size_t>> Receive(comm::Context, std::span<std::uint8_t> buffer,
                                                      std::chrono::nanoseconds timeout) override {
    // The loop must hand over a buffer of exactly kEchoReadBufferSize bytes.
    EXPECT_EQ(buffer.size(), kEchoReadBufferSize);
    waits.push_back(timeout);
    if (during_wait) during_wait();
    // A wait beyond the script fails the test and reads as silence, so an extra attempt shows up
    // both as a failure and in the counts.
    if (waits.size() > answers.size()) {
      ADD_FAILURE() << "wait " << waits.size() << " was not scripted";
      co_return std::nullopt;
    }
    const auto& answer = answers[waits.size() - 1];
    if (!answer) co_return std::nullopt;
    std::copy(answer->begin(), answer->end(), buffer.begin());
    co_return answer->size();
  }
};

TEST(ICMPAttemptsTest, SpendsAttemptsOnlyOnUnrelatedMessages) {
  enum class Cancel { kNever, kBefore, kDuringFirstWait };
  struct Case {
    const char* name;
    std::vector<std::optional<Bytes>> answers;
    int attempts;
    Cancel cancel;
    bool want;
    std::size_t want_sends;
  };
  // Silence and an unparsable answer end the probe at once with false; only kOther answers spend
  // another attempt. For {kUnreachable4, kUnreachable4, kReply4} with 3 attempts that means three
  // sends and true. With the reply swapped for a third kUnreachable4, all three attempts are spent
  // and the result is false.
  const Case cases[] = {
      {"reply at once", {kReply4}, 3, Cancel::kNever, true, 1},
      {"silence ends the probe", {std::nullopt}, 3, Cancel::kNever, false, 1},
      {"unrelated messages, then a reply", {kUnreachable4, kUnreachable4, kReply4}, 3, Cancel::kNever, true, 3},
      {"only unrelated messages use up every attempt",
       {kUnreachable4, kUnreachable4, kUnreachable4},
       3,
       Cancel::kNever,
       false,
       3},
      {"an unparsable answer ends the probe", {kTruncated, kReply4}, 3, Cancel::kNever, false, 1},
      {"no attempts", {}, 0, Cancel::kNever, false, 0},
      {"negative attempts", {}, -1, Cancel::kNever, false, 0},
      {"cancelled before the first send", {}, 3, Cancel::kBefore, false, 0},
      // The loop looks at the context only before a send (the endpoint's wait
      // is what the context's end cuts short): a reply already read still
      // counts, but no further request goes out.
      {"cancelled while waiting, reply arrives", {kReply4}, 3, Cancel::kDuringFirstWait, true, 1},
      {"cancelled while waiting, unrelated message arrives",
       {kUnreachable4, kReply4},
       3,
       Cancel::kDuringFirstWait,
       false,
       1},
  };
  // A well-formed IPv4 echo request with identifier 0 and sequence 1 (0x0800 + 0x0001 = 0x0801,
  // complemented to 0xf7fe). The loop must send these bytes unchanged on every attempt.
  const Bytes request{8, 0, 0xf7, 0xfe, 0, 0, 0, 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = comm::WithCancel(comm::Context::Background());
    ScriptedEndpoint endpoint;
    endpoint.answers = c.answers;
    if (c.cancel == Cancel::kBefore) cancel();
    if (c.cancel == Cancel::kDuringFirstWait) endpoint.during_wait = cancel;

    const auto got = Await(RunEchoAttempts(ctx, IcmpFamily::kIpv4, endpoint, request, 250ms, c.attempts));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(endpoint.sent.size(), c.want_sends);
    // Each send is followed by exactly one wait, so the two counts must match.
    EXPECT_EQ(endpoint.waits.size(), c.want_sends);
    for (const auto& s : endpoint.sent) EXPECT_EQ(s, request);
    for (const auto& w : endpoint.waits) EXPECT_EQ(w, 250ms);
  }
}

// A failing send ends the run at once. Its message becomes the error, with no wait and no second
// attempt even though 3 were allowed.
TEST(ICMPAttemptsTest, SendFailureIsTheError) {
  ScriptedEndpoint endpoint;
  endpoint.send_error = "Network is unreachable";
  const Bytes request(kEchoRequestSize, 0);
  const auto got = Await(RunEchoAttempts(comm::Context::Background(), IcmpFamily::kIpv6, endpoint, request, 1s, 3));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Network is unreachable");
  EXPECT_EQ(endpoint.sent.size(), 1u);
  EXPECT_TRUE(endpoint.waits.empty());
}

// ---- Real ping sockets, inside the test's private network namespace ----

// Echo requests this namespace has sent, per family, from the kernel's
// counters (which are kept per network namespace).
struct EchoCounts {
  long v4 = -1;
  long v6 = -1;
};

// Both counts stay -1 when a file lacks the field, which SetUp treats as a failure. /proc/net/snmp
// pairs a header line with a value line, matched here token by token, while /proc/net/snmp6 holds
// one name and value per line.
EchoCounts ReadEchoCounts() {
  EchoCounts counts;
  {
    // Pairs of lines: "Icmp: Name Name ..." then "Icmp: value value ...".
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
      if (!names.starts_with("Icmp: ")) continue;
      std::istringstream n(names), v(values);
      std::string name, value;
      while (n >> name && v >> value) {
        if (name == "OutEchos") counts.v4 = std::stol(value);
      }
    }
  }
  std::ifstream snmp6("/proc/net/snmp6");
  std::string name;
  long value = 0;
  while (snmp6 >> name >> value) {
    if (name == "Icmp6OutEchos") counts.v6 = value;
  }
  return counts;
}

class IcmpPingTest : public ::testing::Test {
 protected:
  // Outside a private namespace the real sockets would send ICMP on the host's network, so the
  // test is skipped. The baseline read also proves both counters exist.
  void SetUp() override {
    if (!testing::InPrivateNetns()) {
      GTEST_SKIP() << "needs a private network namespace (root and unshare -n) so that ICMP stays inside it";
    }
    before_ = ReadEchoCounts();
    ASSERT_GE(before_.v4, 0) << "no OutEchos in /proc/net/snmp";
    ASSERT_GE(before_.v6, 0) << "no Icmp6OutEchos in /proc/net/snmp6";
  }

  // Echo requests sent since SetUp.
  EchoCounts Sent() const {
    // Counts since the last before_, which tests reset per case so that each case's requests are
    // counted alone.
    const auto now = ReadEchoCounts();
    return {now.v4 - before_.v4, now.v6 - before_.v6};
  }

  EchoCounts before_;
};

TEST_F(IcmpPingTest, LoopbackAnswersTheFirstRequest) {
  struct Case {
    const char* name;
    Bytes address;
    long want_v4, want_v6;
  };
  // Each loopback ping must succeed on its first request: exactly one request goes out, on the
  // counter of the family the address maps to.
  const Case cases[] = {
      {"127.0.0.1", kLoopback4, 1, 0},
      {"::1", kLoopback6, 0, 1},
      {"::ffff:127.0.0.1 goes over IPv4", kMappedLoopback4, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    before_ = ReadEchoCounts();
    const auto got = Ping(comm::Context::Background(), c.address, 2s, 3);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got);
    EXPECT_EQ(Sent().v4, c.want_v4);
    EXPECT_EQ(Sent().v6, c.want_v6);
  }
}

TEST_F(IcmpPingTest, SilentHostEndsAfterOneWait) {
  // Documentation prefixes routed into loopback: nothing here owns those
  // addresses and forwarding is off, so requests vanish without an answer.
  ASSERT_EQ(std::system("ip route replace 198.51.100.0/24 dev lo"), 0);
  ASSERT_EQ(std::system("ip -6 route replace 2001:db8::/64 dev lo"), 0);
  struct Case {
    const char* name;
    Bytes address;
    long want_v4, want_v6;
  };
  const Case cases[] = {
      {"198.51.100.2", {198, 51, 100, 2}, 1, 0},
      // The IPv4 address is the last four bytes: any other reading of it
      // (0.0.0.0 is this host) would be answered.
      {"::ffff:198.51.100.2", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 2}, 1, 0},
      {"2001:db8::2", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 0, 1},
  };
  // With 3 attempts allowed, a finish between 300 and 600 ms after one request shows that silence
  // ended the probe after its first wait.
  constexpr auto kTimeout = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    before_ = ReadEchoCounts();
    const auto start = std::chrono::steady_clock::now();
    const auto got = Ping(comm::Context::Background(), c.address, kTimeout, 3);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(*got);
    EXPECT_GE(elapsed, kTimeout);
    EXPECT_LT(elapsed, 2 * kTimeout) << "waited for more than one attempt";
    EXPECT_EQ(Sent().v4, c.want_v4);
    EXPECT_EQ(Sent().v6, c.want_v6);
  }
}

TEST_F(IcmpPingTest, EndOfContextEndsTheWait) {
  ASSERT_EQ(std::system("ip route replace 198.51.100.0/24 dev lo"), 0);
  ASSERT_EQ(std::system("ip -6 route replace 2001:db8::/64 dev lo"), 0);
  const Bytes addresses[] = {
      {198, 51, 100, 2},
      {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address.size() == 4 ? "IPv4" : "IPv6");
    before_ = ReadEchoCounts();
    auto [ctx, cancel] = comm::WithCancel(comm::Context::Background());
    // Cancels from another thread after 200 ms, while Ping blocks in its 30 s wait. The
    // init-capture copies cancel into the thread, so it does not refer to the structured binding.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto got = Ping(ctx, address, 30s, 3);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(*got);
    // Far short of the 30 s wait: the end of the context ended it.
    EXPECT_LT(elapsed, 10s);
    // Exactly one request, of either family, shows that the cancelled wait started no further
    // attempt.
    EXPECT_EQ(Sent().v4 + Sent().v6, 1);
  }
}

// A cancelled context or zero attempts gives false without an error, and the counters show no
// request of either family.
TEST_F(IcmpPingTest, NothingIsSentWithoutAttemptsOrAfterCancel) {
  auto [cancelled, cancel] = comm::WithCancel(comm::Context::Background());
  cancel();
  struct Case {
    const char* name;
    comm::Context ctx;
    int attempts;
  };
  const Case cases[] = {
      {"cancelled context", cancelled, 3},
      {"no attempts", comm::Context::Background(), 0},
  };
  for (const auto& c : cases) {
    for (const auto& address : {kLoopback4, kLoopback6}) {
      SCOPED_TRACE(std::string(c.name) + (address.size() == 4 ? " IPv4" : " IPv6"));
      const auto got = Ping(c.ctx, address, 1s, c.attempts);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_FALSE(*got);
    }
  }
  EXPECT_EQ(Sent().v4, 0);
  EXPECT_EQ(Sent().v6, 0);
}

TEST_F(IcmpPingTest, NoRouteIsAnError) {
  const std::string unreachable = std::generic_category().message(ENETUNREACH);
  // These addresses lie outside the prefixes routed into loopback above, so the namespace has no
  // route to them. The send then fails with the ENETUNREACH message, not the not-permitted error.
  const Bytes addresses[] = {
      {203, 0, 113, 1},
      {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address.size() == 4 ? "IPv4" : "IPv6");
    const auto got = Ping(comm::Context::Background(), address, 1s, 3);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), unreachable);
    EXPECT_FALSE(got.error().Is(kErrIcmpNotPermitted));
  }
}

// Sets net.ipv4.ping_group_range for the test and restores the namespace's
// open range afterwards.
class PingGroupRange {
 public:
  // Ok reports whether the write succeeded. The destructor writes the open range back whether or
  // not that write worked, and copying is deleted so the restore happens once per object.
  explicit PingGroupRange(const std::string& range) { ok_ = Write(range); }
  ~PingGroupRange() { Write("0 2147483647"); }
  PingGroupRange(const PingGroupRange&) = delete;
  PingGroupRange& operator=(const PingGroupRange&) = delete;
  bool Ok() const { return ok_; }

 private:
  static bool Write(const std::string& range) {
    std::ofstream f("/proc/sys/net/ipv4/ping_group_range");
    f << range << '\n';
    f.flush();
    return static_cast<bool>(f);
  }
  bool ok_ = false;
};

TEST_F(IcmpPingTest, RefusedSocketIsRecognisable) {
  {
    // An empty range: no group, root's included, may open ping sockets.
    PingGroupRange nobody("1 0");
    ASSERT_TRUE(nobody.Ok()) << "cannot write net.ipv4.ping_group_range";
    // For both families a refused socket must surface as kErrIcmpNotPermitted, carrying the EACCES
    // message.
    for (const auto& address : {kLoopback4, kLoopback6}) {
      SCOPED_TRACE(address.size() == 4 ? "IPv4" : "IPv6");
      const auto got = Ping(comm::Context::Background(), address, 1s, 3);
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(kErrIcmpNotPermitted)) << got.error().message();
      EXPECT_EQ(got.error().message(), std::generic_category().message(EACCES));
    }
  }
  // Once the guard's scope ends the open range is back, so a loopback ping succeeds again; this
  // checks the restore.
  const auto again = Ping(comm::Context::Background(), kLoopback4, 2s, 1);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(*again);
}

}  // namespace
}  // namespace pulsevane::connmon
