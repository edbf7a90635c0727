#include "connmon/diagnostics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "comm/doorbell.h"
#include "netmon/network_monitor.h"
#include "support/await.h"
#include "support/fake_http_server.h"
#include "support/netns.h"
#include "support/process.h"

namespace pulsevane::connmon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using records::DiagStatus;
using testing::FakeHttpServer;
using testing::InPrivateNetns;
using Clock = std::chrono::steady_clock;

// Expands to an if statement whose GTEST_SKIP returns from the test function, so nothing after it
// runs outside a private namespace.
#define NEEDS_NETNS() \
  if (!InPrivateNetns()) GTEST_SKIP() << "needs a private network namespace (run as root)"

using testing::Await;

// Runs f once and returns its wall time on the steady clock, truncated to whole milliseconds, for
// the upper and lower bounds the tests put on each check.
template <class F>
std::chrono::milliseconds Timed(F f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// ---- Loopback peers ----

std::string Loopback(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

// A TCP port on 127.0.0.1 that completes handshakes (the kernel queues the
// connections; nobody accepts them).
class Listener {
 public:
  // Port 0 lets the kernel pick a free port, and getsockname reads it back. SO_REUSEADDR lets a
  // port just closed, such as 80 in successive gateway cases, be bound again at once. A failing
  // bind or listen throws, which the Dnsmasq port search catches to try another port. The backlog
  // caps how many finished handshakes wait unaccepted.
  explicit Listener(unsigned short port = 0, int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, backlog) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  unsigned short Port() const { return port_; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// A TCP port on 127.0.0.1 where a connection attempt hangs: the listener's
// queue is full, so the kernel drops every further SYN.
class Blackhole {
 public:
  // The listener gets backlog 0, so the one connection made below, which is never accepted, fills
  // its queue. The filler must stay open for as long as the port should hang.
  explicit Blackhole(unsigned short port = 0) : listener_(port, 0) {
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listener_.Port());
    // A blocking connect: it returns once the kernel has queued the handshake, so the port hangs
    // from the moment the constructor returns.
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot fill the listener's queue");
    }
  }
  ~Blackhole() { ::close(filler_); }
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;
  unsigned short Port() const { return listener_.Port(); }

 private:
  Listener listener_;
  int filler_ = -1;
};

// A DNS server on 127.0.0.1 (UDP) that notes the name of every question and
// refuses it, or stays silent.
class RecordingDns {
 public:
  // Binds an ephemeral UDP port on loopback and starts the serving thread last, after the fd_ and
  // port_ it reads are set. answer_ chooses between refusing and silence.
  explicit RecordingDns(bool answer = true) : answer_(answer) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The serving thread sees stop_ within one 20 ms poll, so join returns soon. The socket closes
  // only after the thread has ended, never while the thread still uses it.
  ~RecordingDns() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  RecordingDns(const RecordingDns&) = delete;
  RecordingDns& operator=(const RecordingDns&) = delete;

  std::string Address() const { return Loopback(port_); }
  // Returns a copy taken under the lock, because the serving thread keeps appending while a test
  // reads.
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  // Polls with a 20 ms limit, so stop_ is checked at least that often even when no question
  // arrives.
  void Serve() {
    std::uint8_t buf[1500];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A datagram shorter than the 12-byte DNS header is neither recorded nor answered.
      if (n < 12) continue;
      std::string name;
      // The question name follows the header as length-prefixed labels that end at a zero byte: 5
      // "probe" 4 "test" 0 gives "probe.test". The min keeps a label that claims more bytes than
      // the datagram holds to the bytes actually received.
      for (std::size_t i = 12; i < static_cast<std::size_t>(n) && buf[i] != 0;) {
        const std::size_t label = buf[i];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(buf + i + 1), std::min(label, static_cast<std::size_t>(n) - i - 1));
        i += label + 1;
      }
      {
        std::lock_guard lock(mu_);
        names_.push_back(name);
      }
      // Silent mode still records the question, so a test can see that it was asked while the
      // asker waits out its own limit.
      if (!answer_) continue;
      // The reply echoes the whole question, header and name, with only the response flag and the
      // code changed.
      buf[2] |= 0x80;                                           // a response
      buf[3] = static_cast<std::uint8_t>((buf[3] & 0xf0) | 5);  // REFUSED
      ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  const bool answer_;
  int fd_ = -1;
  unsigned short port_ = 0;
  // Written on the test's thread by the destructor and read by the serving thread.
  std::atomic<bool> stop_{false};
  // Guards names_. It is mutable so that the const Names can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::thread thread_;
};

// A DNS server on 127.0.0.1, UDP and TCP on one port, that knows every name
// as 192.0.2.10 (A; other types: no records). It may stay silent to the
// first `drop` UDP questions, and may answer every UDP question truncated
// (TC), which sends the asker over to TCP.
class AnsweringDns {
 public:
  // Binds UDP to an ephemeral port first, then opens a TCP Listener on that same number, so one
  // address serves both. If that TCP port is taken, the Listener throws out of this constructor.
  // The serving thread starts only once both sockets exist.
  AnsweringDns(int drop, bool truncate) : drop_(drop), truncate_(truncate) {
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(udp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&addr), &len);
    tcp_ = std::make_unique<Listener>(ntohs(addr.sin_port));
    port_ = tcp_->Port();
    thread_ = std::thread([this] { Serve(); });
  }
  // Once the thread has ended, closes the TCP connections it still held and then the UDP socket.
  // The listener closes when tcp_ is destroyed.
  ~AnsweringDns() {
    stop_ = true;
    thread_.join();
    for (int fd : conns_) ::close(fd);
    ::close(udp_);
  }
  AnsweringDns(const AnsweringDns&) = delete;
  AnsweringDns& operator=(const AnsweringDns&) = delete;

  std::string Address() const { return Loopback(port_); }
  // Both counters are atomic, because they are read here while the serving thread increments them.
  int UdpQuestions() const { return udp_questions_; }
  int TcpQuestions() const { return tcp_questions_; }

 private:
  // The answer to `query`; empty when it is not a question.
  std::vector<std::uint8_t> Answer(const std::uint8_t* query, std::size_t n, bool truncated) const {
    if (n < 12) return {};
    // Walks the labels to the name's zero byte at i. The question then ends after four bytes of
    // type and class, hence i + 5. For probe.test the name takes 12 bytes from offset 12, so i is
    // 23 and the question ends at 28.
    std::size_t i = 12;
    while (i < n && query[i] != 0) i += query[i] + 1u;
    if (i + 5 > n) return {};
    const std::size_t question_end = i + 5;
    // Type A is the type value 1, held in the two bytes after the zero.
    const bool type_a = query[i + 1] == 0 && query[i + 2] == 1;
    // The reply starts as a copy of the header and the question, so the id and the question count
    // carry over. Only the flags and the other three counts are rewritten.
    std::vector<std::uint8_t> out(query, query + question_end);
    out[2] = static_cast<std::uint8_t>(0x84 | (query[2] & 0x01) | (truncated ? 0x02 : 0));  // QR, AA, RD, TC
    out[3] = 0x80;                                                                          // RA, NOERROR
    out[6] = 0;
    // There is one answer only for an untruncated A question. A truncated reply, or any other
    // type, carries none.
    out[7] = type_a && !truncated ? 1 : 0;
    out[8] = out[9] = out[10] = out[11] = 0;
    if (type_a && !truncated) {
      out.insert(out.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 10});
    }
    return out;
  }

  // Rebuilds the poll set on each pass: slot 0 is the UDP socket, slot 1 the TCP listener, then
  // one slot per accepted connection in conns_ order. A connection accepted or closed during this
  // pass is polled from the next pass on.
  void Serve() {
    std::uint8_t buf[1500];
    while (!stop_) {
      std::vector<pollfd> fds{{udp_, POLLIN, 0}, {tcp_->Fd(), POLLIN, 0}};
      for (int fd : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents != 0) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Every UDP question is counted, dropped ones included, and only those past the first
        // drop_ are answered. With drop 2, the first two questions go unanswered and the third
        // gets the reply, which is why the test expects more questions than drop.
        if (n > 0 && ++udp_questions_ > drop_) {
          const auto answer = Answer(buf, static_cast<std::size_t>(n), truncate_);
          ::sendto(udp_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
      if (fds[1].revents != 0) {
        const int fd = ::accept4(tcp_->Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns_.push_back(fd);
      }
      // Each TCP message carries a two-byte length in front of it. The prefix is skipped when
      // reading, and a fresh one, high byte first, goes before the reply, so a 44-byte reply is
      // sent after 0x00 0x2c. TCP replies are never truncated.
      for (std::size_t k = 2; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        // One whole message per read is enough on loopback.
        const ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, 0);
        // A closed peer, an error or a read too short for a message ends the connection. Erasing
        // from conns_ here does not disturb the loop, which walks fds.
        if (n <= 2) {
          ::close(fds[k].fd);
          std::erase(conns_, fds[k].fd);
          continue;
        }
        ++tcp_questions_;
        auto answer = Answer(buf + 2, static_cast<std::size_t>(n) - 2, false);
        answer.insert(answer.begin(), {static_cast<std::uint8_t>(answer.size() >> 8),
                                       static_cast<std::uint8_t>(answer.size() & 0xff)});
        ::send(fds[k].fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
  }

  const int drop_;
  const bool truncate_;
  int udp_ = -1;
  std::unique_ptr<Listener> tcp_;
  unsigned short port_ = 0;
  // Accepted TCP connections. Only the serving thread touches them, and then the destructor once
  // that thread has ended.
  std::vector<int> conns_;
  std::atomic<int> udp_questions_{0};
  std::atomic<int> tcp_questions_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An HTTP server on 127.0.0.1 for one exchange at a time with a script:
// after the request head it sends `parts` 100 ms apart, keeps the connection
// open for `hold` (whatever the client asked) and closes it.
class ScriptedServer {
 public:
  // thread_ is declared last, so the serving thread starts only after the listener, script and
  // hold that it reads are built.
  ScriptedServer(std::vector<std::string> parts, std::chrono::milliseconds hold)
      : listener_(0), parts_(std::move(parts)), hold_(hold), thread_([this] { Serve(); }) {}
  // Pause checks stop_ every 10 ms, so a long hold or a wait between parts ends soon after stop_
  // is set, and join does not wait it out.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  // The server never parses the request path and plays its script for any request.
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.Port()) + "/generate_204"; }

 private:
  // Sleeps up to d; false once the server is stopping.
  bool Pause(std::chrono::milliseconds d) {
    // Sleeps in 10 ms steps, so the wait may exceed d by up to one step. With d of 0 it only
    // reports whether stop_ is set.
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
      if (stop_) return false;
      std::this_thread::sleep_for(10ms);
    }
    return !stop_;
  }
  // Serves one connection at a time. It reads until the blank line that ends the request head,
  // until the peer closes or until the server stops, then plays the script, holds and closes. With
  // parts {head, "hello"}, the head goes out at once and the body about 100 ms later. A Pause cut
  // short by stop_ ends the script early.
  void Serve() {
    while (!stop_) {
      pollfd p{listener_.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buf[2048];
      // Pause(0ms) here is only a stop check, so a client that never finishes its head cannot keep
      // the destructor waiting.
      while (head.find("\r\n\r\n") == std::string::npos && Pause(0ms)) {
        pollfd c{fd, POLLIN, 0};
        if (::poll(&c, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      for (std::size_t i = 0; i < parts_.size() && (i == 0 || Pause(100ms)); ++i) {
        ::send(fd, parts_[i].data(), parts_[i].size(), MSG_NOSIGNAL);
      }
      // Holding keeps the connection open, so its close cannot mark the end of the body. With a
      // hold of 0, the close follows the last part at once.
      Pause(hold_);
      ::close(fd);
    }
  }

  Listener listener_;
  const std::vector<std::string> parts_;
  const std::chrono::milliseconds hold_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// dnsmasq on 127.0.0.1 knowing one name, probe.test (192.0.2.10), and
// answering NXDOMAIN for every other name under .test. It asks no one else.
class Dnsmasq {
 public:
  // Looks in the usual sbin directories first, then in each PATH entry in order, and returns the
  // first dnsmasq that is executable. The split keeps empty entries: "/a::/b" gives "/a", "" and
  // "/b", and an empty entry joins to a bare "dnsmasq" relative to the working directory.
  static std::optional<std::string> Binary() {
    std::vector<std::string> dirs{"/usr/sbin", "/sbin", "/usr/local/sbin"};
    if (const char* path = std::getenv("PATH")) {
      std::string p = path;
      // start may reach p.size(), so a trailing colon yields one last empty entry.
      for (std::size_t start = 0, end; start <= p.size(); start = end + 1) {
        end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        dirs.push_back(p.substr(start, end - start));
      }
    }
    for (const auto& d : dirs) {
      const auto candidate = std::filesystem::path(d) / "dnsmasq";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
  }

  // Finds a port, starts dnsmasq on it and waits for it to accept TCP connections. The outcome is
  // read through Ready rather than thrown.
  explicit Dnsmasq(const std::string& binary) {
    // A port free for both UDP and TCP.
    for (int i = 0; i < 20 && port_ == 0; ++i) {
      const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len);
      ::close(udp);
      // The TCP probe listener closes again at the end of this block, so the port is free when
      // dnsmasq binds it. If the TCP port is taken, the constructor throws and the loop tries
      // another UDP port, up to 20 times.
      try {
        Listener tcp(ntohs(addr.sin_port));
        port_ = tcp.Port();
      } catch (const std::exception&) {
      }
    }
    // Staying in the foreground keeps dnsmasq a child that the Process can signal and wait for.
    // The empty config file, --no-resolv and --no-hosts keep it from reading the host's files, and
    // --local makes it answer names under .test itself.
    process_ = std::make_unique<testing::Process>(std::vector<std::string>{
        binary, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
        "--listen-address=127.0.0.1", "--bind-interfaces", "--port=" + std::to_string(port_),
        "--address=/probe.test/192.0.2.10", "--local=/test/", "--pid-file=", "--log-facility=-"});
    // Ready only if the process started and a TCP connect to the port succeeds within 5 s.
    // Eventually repeats the connect until then.
    ready_ = process_->Started() && testing::Eventually(
                                        [&] {
                                          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                                          sockaddr_in addr{};
                                          addr.sin_family = AF_INET;
                                          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                                          addr.sin_port = htons(port_);
                                          const bool ok =
                                              ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
                                          ::close(fd);
                                          return ok;
                                        },
                                        5s);
  }
  // Asks dnsmasq to end and waits at most 2 s for it.
  ~Dnsmasq() {
    process_->Signal(SIGTERM);
    process_->Wait(2s);
  }
  bool Ready() const { return ready_; }
  std::string Address() const { return Loopback(port_); }

 private:
  unsigned short port_ = 0;
  std::unique_ptr<testing::Process> process_;
  bool ready_ = false;
};

// Every target on loopback, short limits; the checks a test does not look
// at fail fast.
Diagnostics::Settings LoopbackSettings() {
  // hosts is localhost, which the system resolver knows. The DNS, TCP and portal targets point at
  // the refused port, every limit is 300 ms and the gateway gets one ping attempt, so a check left
  // at these values ends within about that limit. The gateway lookup fails, which the run tests
  // below show as an unavailable gateway check.
  Diagnostics::Settings s;
  s.hosts = {"localhost"};
  s.dns_servers = {Loopback(FakeHttpServer::RefusedPort())};
  s.dns_request_timeout = 300ms;
  s.tcp_servers = {Loopback(FakeHttpServer::RefusedPort())};
  s.tcp_request_timeout = 300ms;
  s.captive_portal_addrs = {"http://127.0.0.1:" + std::to_string(FakeHttpServer::RefusedPort()) + "/"};
  s.captive_portal_request_timeout = 300ms;
  s.gateway_ping_timeout = 300ms;
  s.gateway_ping_attempts = 1;
  s.default_gateway = [] { return utils::Result<netmon::IP>(utils::Fail("no default route in this test")); };
  return s;
}

const netmon::IP kGateway4{{127, 0, 0, 1}};

using Statuses = std::array<DiagCheckStatus, kDiagMaxChecks>;

// ---- Classification ----

TEST(ClassifyResultsTest, Table) {
  constexpr auto kOk = kDiagCheckOk, kF = kDiagCheckFailed, kCp = kDiagCheckCaptivePortal, kU = kDiagCheckUnknown,
                 kS = kDiagCheckSkipped, kC = kDiagCheckCancelled, kNa = kDiagCheckUnavailable;
  struct Case {
    const char* name;
    Statuses in;  // system DNS, public DNS, TCP, portal, gateway
    DiagResult want;
  };
  // A portal redirect wins over any failure, with high confidence. If system DNS fails while
  // public DNS and TCP work, DNS failed. When everything beyond fails, the gateway decides:
  // unavailable means no local network, failed means a local failure, and answered or skipped
  // means a connectivity failure. If TCP works and the portal fails, the web is blocked. A
  // cancelled or unknown portal gives unknown.
  const Case cases[] = {
      {"portal redirected, all else fine", {kOk, kOk, kOk, kCp, kOk}, {records::kDiagCaptivePortal, kConfHigh}},
      {"portal wins over a DNS failure", {kF, kOk, kOk, kCp, kOk}, {records::kDiagCaptivePortal, kConfHigh}},
      {"portal wins over a dead local network", {kF, kF, kF, kCp, kNa}, {records::kDiagCaptivePortal, kConfHigh}},
      {"system DNS alone fails", {kF, kOk, kOk, kOk, kOk}, {records::kDiagStatusDnsFailed, kConfHigh}},
      {"system DNS fails, portal fails too", {kF, kOk, kOk, kF, kOk}, {records::kDiagStatusDnsFailed, kConfHigh}},
      {"no default route", {kF, kF, kF, kF, kNa}, {records::kDiagLocalNetworkUnavailable, kConfHigh}},
      {"gateway unreachable", {kF, kF, kF, kF, kF}, {records::kDiagLocalNetworkFailure, kConfMedium}},
      {"gateway answers, nothing beyond", {kF, kF, kF, kF, kOk}, {records::kDiagConnectivityFailure, kConfMedium}},
      {"gateway skipped, nothing beyond", {kOk, kF, kF, kF, kS}, {records::kDiagConnectivityFailure, kConfMedium}},
      {"web blocked, both DNS work", {kOk, kOk, kOk, kF, kOk}, {records::kDiagWebBlocked, kConfMedium}},
      {"web blocked, only system DNS works", {kOk, kF, kOk, kF, kNa}, {records::kDiagWebBlocked, kConfMedium}},
      {"everything works", {kOk, kOk, kOk, kOk, kOk}, {records::kDiagBriefInterruption, kConfLow}},
      {"portal fine, DNS and TCP down", {kF, kF, kF, kOk, kOk}, {records::kDiagBriefInterruption, kConfLow}},
      {"all cancelled", {kC, kC, kC, kC, kC}, {records::kDiagStatusUnknown, kConfLow}},
      {"all unknown", {kU, kU, kU, kU, kU}, {records::kDiagStatusUnknown, kConfLow}},
      {"DNS and TCP down, portal cancelled", {kF, kF, kF, kC, kS}, {records::kDiagStatusUnknown, kConfLow}},
      {"TCP fine, portal unknown", {kOk, kOk, kOk, kU, kOk}, {records::kDiagStatusUnknown, kConfLow}},
  };
  // Only each status is set and err stays default, so only statuses reach ClassifyResults.
  for (const auto& c : cases) {
    std::array<DiagCheckResult, kDiagMaxChecks> in;
    for (std::size_t i = 0; i < in.size(); ++i) in[i].status = c.in[i];
    EXPECT_EQ(ClassifyResults(in), c.want) << c.name << ": got " << ToString(ClassifyResults(in));
  }
}

TEST(ClassifyResultsTest, TextsOfTheLog) {
  // A value outside the enumeration is named, never thrown.
  EXPECT_EQ(String(static_cast<DiagCheckStatus>(7)), "Unhandled diagnostics status");
  // The log text shows the status by name and the confidence as a number; kConfHigh prints as 1.
  EXPECT_EQ(ToString({records::kDiagCaptivePortal, kConfHigh}), "{Status:CaptivePortal Conf:1}");
}

// NewDiag applies each option to the new Diagnostics. This option replaces the settings whole and
// then the portal list, and a single request at the fake portal shows that the check used the
// address set by the option.
TEST(DiagnosticsTest, OptionsReachTheRings) {
  FakeHttpServer portal;
  const auto d = NewDiag({[&](Diagnostics& diag) {
    diag.GetSettings() = LoopbackSettings();
    diag.GetSettings().captive_portal_addrs = {portal.Url()};
  }});
  const auto r = Await(d->CaptivePortalCheck(comm::Context::Background()));
  EXPECT_EQ(r.status, kDiagCheckOk);
  EXPECT_EQ(portal.Requests(), 1);
}

// ---- The checks, each against its loopback peer ----

TEST(DiagChecksTest, SystemDNS) {
  // Outside the namespace a lookup of an unknown name would go to the
  // host's real resolver.
  NEEDS_NETNS();
  struct Case {
    std::string host;
    DiagCheckStatus want;
  };
  // localhost resolves through the system resolver, while a name under .invalid fails. err is
  // present exactly when the check did not succeed.
  for (const auto& c : {Case{"localhost", kDiagCheckOk}, Case{"nonexistent.invalid", kDiagCheckFailed}}) {
    auto s = LoopbackSettings();
    s.hosts = {c.host};
    Diagnostics d(s);
    const auto r = Await(d.SystemDnsCheck(comm::Context::Background()));
    EXPECT_EQ(r.status, c.want) << c.host;
    EXPECT_EQ(r.err.has_value(), c.want != kDiagCheckOk) << c.host;
  }
}

TEST(DiagChecksTest, PublicDNSAgainstDnsmasq) {
  // Skips where dnsmasq is not installed, and stops the test if dnsmasq did not accept connections
  // in time.
  const auto binary = Dnsmasq::Binary();
  if (!binary) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
  Dnsmasq server(*binary);
  ASSERT_TRUE(server.Ready()) << "dnsmasq did not start";
  struct Case {
    std::string host;
    DiagCheckStatus want;
  };
  // dnsmasq knows probe.test and answers NXDOMAIN for unknown.test. Both cases must end well
  // inside the 2 s limit, so in the failing case the negative answer itself, not the limit, ends
  // the check.
  for (const auto& c : {Case{"probe.test", kDiagCheckOk}, Case{"unknown.test", kDiagCheckFailed}}) {
    auto s = LoopbackSettings();
    s.hosts = {c.host};
    s.dns_servers = {server.Address()};
    s.dns_request_timeout = 2s;
    Diagnostics d(s);
    DiagCheckResult r;
    const auto took = Timed([&] { r = Await(d.PublicDnsCheck(comm::Context::Background())); });
    EXPECT_EQ(r.status, c.want) << c.host << ": " << (r.err ? r.err->message() : "");
    // dnsmasq answers at once, a negative answer included.
    EXPECT_LT(took, 1s) << c.host;
  }
}

TEST(DiagChecksTest, PublicDNSFailures) {
  // One server answers REFUSED to each question and one never answers. Both record the names they
  // are asked.
  RecordingDns refusing(true), silent(false);
  struct Case {
    const char* name;
    std::string server;
    std::chrono::milliseconds at_most;
  };
  // Three cases fail on an answer or an error and need less than 1 s. Only the 300 ms limit from
  // LoopbackSettings can end the silent case, so its bound is larger.
  const Case cases[] = {
      {"nothing listens", Loopback(FakeHttpServer::RefusedPort()), 1000ms},
      {"server refuses", refusing.Address(), 1000ms},
      {"server silent: the time limit ends it", silent.Address(), 1500ms},
      {"not an address", "no-port", 1000ms},
  };
  for (const auto& c : cases) {
    auto s = LoopbackSettings();
    s.hosts = {"probe.test"};
    s.dns_servers = {c.server};
    Diagnostics d(s);
    DiagCheckResult r;
    const auto took = Timed([&] { r = Await(d.PublicDnsCheck(comm::Context::Background())); });
    EXPECT_EQ(r.status, kDiagCheckFailed) << c.name;
    EXPECT_TRUE(r.err.has_value()) << c.name;
    EXPECT_LT(took, c.at_most) << c.name;
  }
  // The question went to the configured server only, as asked.
  ASSERT_FALSE(refusing.Names().empty());
  for (const auto& n : refusing.Names()) EXPECT_EQ(n, "probe.test");
  EXPECT_FALSE(silent.Names().empty());
}

TEST(DiagChecksTest, PublicDNSRetriesAndTCP) {
  // The lookup's sockets and c-ares' time-outs drive it: a question lost
  // once is asked again when its try runs out, and a truncated answer moves
  // the question to a TCP connection (a write wait, then reads).
  struct Case {
    const char* name;
    int drop;
    bool truncate;
    bool want_tcp;
  };
  // With drop 2, the first two UDP questions are lost, so the lookup succeeds only by asking again
  // within its 3 s limit. With truncate, the UDP reply sets TC and carries no answer, so success
  // needs the TCP path.
  const Case cases[] = {
      {"answered at once", 0, false, false},
      {"first questions lost: asked again", 2, false, false},
      {"truncated over UDP: asked over TCP", 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnsweringDns server(c.drop, c.truncate);
    auto s = LoopbackSettings();
    s.hosts = {"probe.test"};
    s.dns_servers = {server.Address()};
    s.dns_request_timeout = 3s;
    Diagnostics d(s);
    DiagCheckResult r;
    const auto took = Timed([&] { r = Await(d.PublicDnsCheck(comm::Context::Background())); });
    EXPECT_EQ(r.status, kDiagCheckOk) << (r.err ? r.err->message() : "");
    EXPECT_LT(took, 3s);
    // More UDP questions than dropped ones shows that one was asked after the losses. TCP
    // questions appear exactly in the truncated case.
    EXPECT_GT(server.UdpQuestions(), c.drop);
    EXPECT_EQ(server.TcpQuestions() > 0, c.want_tcp);
  }
}

TEST(DiagChecksTest, TCPConnectivity) {
  Listener open;
  Blackhole hole;
  // Every call names the same refused port; the lambda only shortens the table.
  const auto refused = [] { return Loopback(FakeHttpServer::RefusedPort()); };
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    DiagCheckStatus want;
    std::string err_has;                 // in the error carried (Failed)
    std::chrono::milliseconds at_least;  // all attempts are waited for
    std::chrono::milliseconds at_most;
  };
  // The error of the all-refused case must contain this address.
  const std::string last_refused = refused();
  // A hanging target runs to the 300 ms limit, hence at least 250 ms. The case with one open and
  // one hanging target shows that success on the first does not end the check before the other
  // attempt finishes. A bare address without a port fails with an error about the missing port.
  const Case cases[] = {
      {"first of three answers", {Loopback(open.Port()), refused(), refused()}, kDiagCheckOk, "", 0ms, 1000ms},
      {"last of three answers", {refused(), refused(), Loopback(open.Port())}, kDiagCheckOk, "", 0ms, 1000ms},
      {"all refuse", {refused(), refused(), last_refused}, kDiagCheckFailed, last_refused, 0ms, 1000ms},
      {"one hangs until the limit", {refused(), Loopback(hole.Port())}, kDiagCheckFailed, "i/o timeout", 250ms, 1500ms},
      {"success does not cut the others short",
       {Loopback(open.Port()), Loopback(hole.Port())},
       kDiagCheckOk,
       "",
       250ms,
       1500ms},
      {"malformed entry", {"127.0.0.1"}, kDiagCheckFailed, "missing port", 0ms, 1000ms},
  };
  for (const auto& c : cases) {
    auto s = LoopbackSettings();
    s.tcp_servers = c.servers;
    Diagnostics d(s);
    DiagCheckResult r;
    const auto took = Timed([&] { r = Await(d.TcpConnectivityCheck(comm::Context::Background())); });
    EXPECT_EQ(r.status, c.want) << c.name;
    if (c.want == kDiagCheckFailed) {
      ASSERT_TRUE(r.err.has_value()) << c.name;
      EXPECT_NE(r.err->message().find(c.err_has), std::string::npos) << c.name << ": " << r.err->message();
    }
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.at_most) << c.name;
  }
}

// One server serves every case, with SetMode switching its answer between cases. Cases without a
// mode use their own URL instead.
TEST(DiagChecksTest, CaptivePortal) {
  FakeHttpServer server;
  using Mode = FakeHttpServer::Mode;
  struct Case {
    const char* name;
    std::optional<Mode> mode;  // none: the URL as given
    std::string url;
    DiagCheckStatus want;
  };
  const std::string refused = "http://127.0.0.1:" + std::to_string(FakeHttpServer::RefusedPort()) + "/generate_204";
  // Only a 204 without a body passes. Any other answer, redirect or error status counts as a
  // portal, no answer at all fails, and a URL the check cannot use gives unknown. err is expected
  // for failed and for unknown.
  const Case cases[] = {
      {"204 without a body", Mode::k204, "", kDiagCheckOk},
      {"204 with a body", Mode::k204WithBody, "", kDiagCheckCaptivePortal},
      {"200 with a login page", Mode::k200, "", kDiagCheckCaptivePortal},
      {"301 to a login page", Mode::k301, "", kDiagCheckCaptivePortal},
      {"302 to a login page", Mode::k302, "", kDiagCheckCaptivePortal},
      {"503", Mode::k503, "", kDiagCheckCaptivePortal},
      {"closed without an answer", Mode::kClose, "", kDiagCheckFailed},
      {"silent until the limit", Mode::kSilent, "", kDiagCheckFailed},
      {"refused", std::nullopt, refused, kDiagCheckFailed},
      {"malformed URL", std::nullopt, "http://[::1", kDiagCheckUnknown},
      {"not plain HTTP", std::nullopt, "ftp://127.0.0.1/", kDiagCheckUnknown},
  };
  for (const auto& c : cases) {
    if (c.mode) server.SetMode(*c.mode);
    auto s = LoopbackSettings();
    s.captive_portal_addrs = {c.mode ? server.Url() : c.url};
    Diagnostics d(s);
    DiagCheckResult r;
    const auto took = Timed([&] { r = Await(d.CaptivePortalCheck(comm::Context::Background())); });
    EXPECT_EQ(r.status, c.want) << c.name;
    EXPECT_EQ(r.err.has_value(), c.want == kDiagCheckFailed || c.want == kDiagCheckUnknown) << c.name;
    EXPECT_LT(took, 1500ms) << c.name;
  }
  // Every request asked past caches and named the program.
  const auto heads = server.Heads();
  ASSERT_FALSE(heads.empty());
  for (const auto& h : heads) {
    EXPECT_NE(h.find("GET /generate_204 HTTP/1.1\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("Cache-Control: no-cache\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("User-Agent: PulseVane/2.3 (probe)\r\n"), std::string::npos) << h;
  }
}

// A 204 head ends the message for an HTTP parser, so whatever a server
// declares or sends after it is looked at on purpose.
TEST(DiagChecksTest, CaptivePortalBodyAfterA204Head) {
  // The 800 ms limit lies above the 600 ms bound on each case, so every case must end on what the
  // server sends or on its close, never on the limit. A declared body that arrives about 100 ms
  // after the head makes a portal. A server that closes without sending it fails the check. An
  // empty 204 succeeds even though the server keeps the connection open for 1000 ms.
  const std::string head = "HTTP/1.1 204 No Content\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    std::chrono::milliseconds hold;
    DiagCheckStatus want;
  };
  const Case cases[] = {
      {"declared body sent a moment later",
       {head + "Content-Length: 5\r\n\r\n", "hello"},
       0ms,
       kDiagCheckCaptivePortal},
      {"declared body never sent", {head + "Content-Length: 5\r\n\r\n"}, 0ms, kDiagCheckFailed},
      // Nothing is waited for beyond an empty 204, even from a server that
      // keeps the connection open.
      {"empty 204 on a kept connection", {head + "Content-Length: 0\r\n\r\n"}, 1000ms, kDiagCheckOk},
  };
  for (const auto& c : cases) {
    // A fresh server per case. It is destroyed at the end of the pass, which stops its thread.
    ScriptedServer server(c.parts, c.hold);
    auto s = LoopbackSettings();
    s.captive_portal_addrs = {server.Url()};
    s.captive_portal_request_timeout = 800ms;
    Diagnostics d(s);
    DiagCheckResult r;
    const auto took = Timed([&] { r = Await(d.CaptivePortalCheck(comm::Context::Background())); });
    EXPECT_EQ(r.status, c.want) << c.name << ": " << (r.err ? r.err->message() : "");
    EXPECT_LT(took, 600ms) << c.name;
  }
}

TEST(DiagChecksTest, GatewayWithoutNetwork) {
  struct Case {
    const char* name;
    std::function<utils::Result<netmon::IP>()> gateway;
    DiagCheckStatus want;
  };
  // A failed route lookup and a missing lookup function both give unavailable. An empty address
  // skips the check, the one case without an error, and a 5-byte address fails.
  const Case cases[] = {
      {"route lookup fails",
       [] { return utils::Result<netmon::IP>(utils::Fail(utils::Error(netmon::kErrDefaultRouteNotFound))); },
       kDiagCheckUnavailable},
      {"no lookup at all", nullptr, kDiagCheckUnavailable},
      {"no gateway", [] { return utils::Result<netmon::IP>(netmon::IP{}); }, kDiagCheckSkipped},
      // The ping cannot run for such an address.
      {"address of 5 bytes",
       [] {
         return utils::Result<netmon::IP>(netmon::IP{{127, 0, 0, 1, 0}});
       },
       kDiagCheckFailed},
  };
  for (const auto& c : cases) {
    auto s = LoopbackSettings();
    s.default_gateway = c.gateway;
    Diagnostics d(s);
    const auto r = Await(d.GatewayReachabilityCheck(comm::Context::Background()));
    EXPECT_EQ(r.status, c.want) << c.name;
    EXPECT_EQ(r.err.has_value(), c.want != kDiagCheckSkipped) << c.name;
  }
}

TEST(DiagChecksTest, GatewayAnswersPing) {
  NEEDS_NETNS();
  auto s = LoopbackSettings();
  s.default_gateway = [] { return utils::Result<netmon::IP>(kGateway4); };
  Diagnostics d(s);
  const auto r = Await(d.GatewayReachabilityCheck(comm::Context::Background()));
  EXPECT_EQ(r.status, kDiagCheckOk) << (r.err ? r.err->message() : "");
}

// Keeps this namespace's users from unprivileged ICMP for the scope.
class PingForbidden {
 public:
  // Sets the allowed group range to "1 0", whose low end lies above its high end, so the range
  // admits no group. The old range is put back when the scope ends. The setting belongs to the
  // network namespace, which is why its only user runs inside a private one.
  PingForbidden() : old_(Read()) { Write("1 0"); }
  ~PingForbidden() { Write(old_); }
  PingForbidden(const PingForbidden&) = delete;
  PingForbidden& operator=(const PingForbidden&) = delete;

 private:
  static constexpr const char* kPath = "/proc/sys/net/ipv4/ping_group_range";
  // Reads the two numbers of the range and rejoins them with one space, the form that Write puts
  // back.
  static std::string Read() {
    std::ifstream in(kPath);
    std::string low, high;
    in >> low >> high;
    return low + " " + high;
  }
  // Writes through a temporary stream, which is flushed and closed at the end of the statement.
  static void Write(const std::string& v) { std::ofstream(kPath) << v << "\n"; }
  std::string old_;
};

// Ports 80 and 443 on loopback need privilege, which the namespace run has. With ICMP refused, the
// check tries TCP on 80 and then on 443 under one 500 ms limit. A refusal on 80 moves on at once,
// but a hang on 80 uses up the whole limit, so 443 is never reached and the check fails in under
// 900 ms.
TEST(DiagChecksTest, GatewayTCPFallbackWhenICMPIsNotPermitted) {
  NEEDS_NETNS();
  PingForbidden forbidden;
  struct Case {
    const char* name;
    bool listen80, listen443, hang80;
    DiagCheckStatus want;
    std::chrono::milliseconds at_most;
  };
  const Case cases[] = {
      {"nothing on 80 or 443", false, false, false, kDiagCheckFailed, 1000ms},
      {"port 80 open", true, false, false, kDiagCheckOk, 1000ms},
      {"port 443 open", false, true, false, kDiagCheckOk, 1000ms},
      // One limit covers both attempts: 80 uses it all, 443 gets none.
      {"80 hangs, 443 open", false, true, true, kDiagCheckFailed, 900ms},
  };
  for (const auto& c : cases) {
    // Fresh optionals on each pass close the previous case's sockets, and SO_REUSEADDR lets port
    // 80 or 443 be bound again at once.
    std::optional<Listener> l80, l443;
    std::optional<Blackhole> h80;
    if (c.listen80) l80.emplace(80);
    if (c.hang80) h80.emplace(80);
    if (c.listen443) l443.emplace(443);
    auto s = LoopbackSettings();
    s.default_gateway = [] { return utils::Result<netmon::IP>(kGateway4); };
    s.tcp_request_timeout = 500ms;
    Diagnostics d(s);
    DiagCheckResult r;
    const auto took = Timed([&] { r = Await(d.GatewayReachabilityCheck(comm::Context::Background())); });
    EXPECT_EQ(r.status, c.want) << c.name << ": " << (r.err ? r.err->message() : "");
    EXPECT_LT(took, c.at_most) << c.name;
  }
}

// ---- Runs ----

TEST(DiagRunTest, RingsMoveOnAfterEachRun) {
  // The system resolver is asked too: keep it inside the namespace.
  NEEDS_NETNS();
  // Three DNS servers, three names and two portals, each list used as a ring: run r asks server r
  // % 3 for hosts[r % 3] and uses portal r % 2. After run 3, portal 0 has served runs 0 and 2, so
  // 3 / 2 + 1 = 2 requests, and portal 1 has served runs 1 and 3, so (3 + 1) / 2 = 2.
  RecordingDns dns[3];
  FakeHttpServer portal[2];
  const std::vector<std::string> hosts{"one.invalid", "two.invalid", "three.invalid"};
  auto s = LoopbackSettings();
  s.hosts = hosts;
  s.dns_servers = {dns[0].Address(), dns[1].Address(), dns[2].Address()};
  s.captive_portal_addrs = {portal[0].Url(), portal[1].Url()};
  auto d = std::make_shared<Diagnostics>(s);
  auto out = std::make_shared<comm::Handoff<DiagResult>>();

  // For each server, how many names it had recorded after the last run, so each run checks only
  // the questions it added.
  std::size_t seen[3] = {0, 0, 0};
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Await(d->RunDiagnostics(comm::Context::Background(), out));
    const std::size_t want_server = static_cast<std::size_t>(run % 3);
    for (std::size_t i = 0; i < 3; ++i) {
      const auto names = dns[i].Names();
      if (i != want_server) {
        EXPECT_EQ(names.size(), seen[i]) << "server " << i << " was asked";
        continue;
      }
      ASSERT_GT(names.size(), seen[i]) << "server " << i << " was not asked";
      for (std::size_t k = seen[i]; k < names.size(); ++k) EXPECT_EQ(names[k], hosts[want_server]);
      seen[i] = names.size();
    }
    EXPECT_EQ(portal[0].Requests(), run / 2 + 1);
    EXPECT_EQ(portal[1].Requests(), (run + 1) / 2);
  }
}

// The context is cancelled before any check starts. Every check reports cancelled, even the
// gateway check with an address set, the result classifies as unknown, and a whole run hands off
// nothing.
TEST(DiagRunTest, CancelledBeforeTheRun) {
  NEEDS_NETNS();
  FakeHttpServer portal;
  Listener open;
  auto s = LoopbackSettings();
  s.tcp_servers = {Loopback(open.Port())};
  s.captive_portal_addrs = {portal.Url()};
  s.default_gateway = [] { return utils::Result<netmon::IP>(kGateway4); };
  auto d = std::make_shared<Diagnostics>(s);
  auto [ctx, cancel] = comm::WithCancel(comm::Context::Background());
  cancel();

  const auto results = Await(d->RunChecks(ctx));
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].status, kDiagCheckCancelled) << "check " << i;
  }
  EXPECT_EQ(ClassifyResults(results), (DiagResult{records::kDiagStatusUnknown, kConfLow}));

  auto out = std::make_shared<comm::Handoff<DiagResult>>();
  Await(d->RunDiagnostics(ctx, out));
  EXPECT_FALSE(out->TryTake().has_value());
}

TEST(DiagRunTest, CancellingCutsWaitingChecksShort) {
  // The system resolver is asked for the name too (and fails at once there).
  NEEDS_NETNS();
  // Every check that waits gets a 10 s limit, and the context is cancelled after 200 ms. A run
  // under 3 s therefore shows that cancellation, not the limits, ended the silent DNS server, the
  // hanging TCP port and the silent portal. The gateway check gets no address from
  // LoopbackSettings and is unavailable before cancellation matters.
  RecordingDns silent_dns(false);
  Blackhole hole;
  FakeHttpServer portal;
  portal.SetMode(FakeHttpServer::Mode::kSilent);
  auto s = LoopbackSettings();
  s.hosts = {"probe.invalid"};
  s.dns_servers = {silent_dns.Address()};
  s.dns_request_timeout = 10s;
  s.tcp_servers = {Loopback(hole.Port())};
  s.tcp_request_timeout = 10s;
  s.captive_portal_addrs = {portal.Url()};
  s.captive_portal_request_timeout = 10s;
  auto d = std::make_shared<Diagnostics>(s);
  auto [ctx, cancel] = comm::WithCancel(comm::Context::Background());
  // The thread gets its own copy of cancel.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  std::array<DiagCheckResult, kDiagMaxChecks> results;
  const auto took = Timed([&] { results = Await(d->RunChecks(ctx)); });
  // Joined before the results are checked, so the thread does not outlive the test's locals.
  canceller.join();
  EXPECT_LT(took, 3s);
  // The system lookup fails at once here, unless a busy machine let the
  // cancellation come first.
  const auto system_dns = results[kDiagSystemDnsCheck].status;
  EXPECT_TRUE(system_dns == kDiagCheckFailed || system_dns == kDiagCheckCancelled) << String(system_dns);
  EXPECT_EQ(results[kDiagCustomDnsCheck].status, kDiagCheckCancelled);
  EXPECT_EQ(results[kDiagTcpConnectivityCheck].status, kDiagCheckCancelled);
  EXPECT_EQ(results[kDiagCaptivePortalCheck].status, kDiagCheckCancelled);
  EXPECT_EQ(results[kDiagGatewayReachabilityCheck].status, kDiagCheckUnavailable);
}

// The Handoff is built with a Doorbell bound to a strand of a four-thread pool. The receiver
// coroutine runs on that strand and ends once take has stored a value in got.
TEST(DiagRunTest, HandsOneResultToAWaitingReceiverOnAPool) {
  RecordingDns refusing;
  Listener open;
  auto s = LoopbackSettings();
  s.dns_servers = {refusing.Address()};
  s.tcp_servers = {Loopback(FakeHttpServer::RefusedPort()), Loopback(open.Port())};
  auto d = std::make_shared<Diagnostics>(s);

  asio::thread_pool pool(4);
  auto strand = asio::make_strand(pool.get_executor());
  auto bell = std::make_shared<comm::Doorbell>(strand);
  auto out = std::make_shared<comm::Handoff<DiagResult>>(bell);
  std::optional<DiagResult> got;
  auto received = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        auto take = [&] { return (got = out->TryTake()).has_value(); };
        co_await comm::AwaitFirst(*bell, take);
      },
      asio::use_future);
  // RunDiagnostics runs on the pool itself, not on the strand, so the result crosses from a pool
  // thread to the receiver.
  auto ran = asio::co_spawn(pool, d->RunDiagnostics(comm::Context::Background(), out), asio::use_future);

  // Both futures get 10 s, and get rethrows any exception that either coroutine ended with.
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
  ran.get();
  received.get();
  // System DNS and TCP work, the portal is refused: the web is blocked.
  ASSERT_TRUE(got.has_value());
  // Traced through the table: localhost resolves (ok), the refusing server fails public DNS, the
  // second TCP target is open (ok), the portal is refused (failed) and the gateway is unavailable.
  // That is the web-blocked row, with medium confidence.
  EXPECT_EQ(*got, (DiagResult{records::kDiagWebBlocked, kConfMedium}));
  // A second take finds nothing, so exactly one result was handed over.
  EXPECT_FALSE(out->TryTake().has_value());
  // Joins the pool's threads before the locals they may touch are destroyed.
  pool.join();
}

}  // namespace
}  // namespace pulsevane::connmon
