/*
 * Implements a DNS server that reads every question and never replies. The constructor parses the
 * numeric address, then makes a wake eventfd, a bound UDP socket and a listening TCP socket. At
 * the first failure it sets error_ and starts no thread; only when all succeed does it start Loop.
 * Loop polls the wake fd, both sockets and each held TCP connection, and adds to atomic counters
 * that the test reads from its own thread. The destructor writes the eventfd so Loop leaves its
 * poll, then joins the thread and closes every descriptor.
 */
#include "support/blackhole_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pulsevane::testing {
namespace {

// Sized for either family, with the length bind needs and the family socket() needs.
struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

bool ParseAddress(const std::string& text, unsigned short port, Address& out) {
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.len = sizeof(sockaddr_in);
    out.family = AF_INET;
    return true;
  }
  // Clears what the failed IPv4 attempt may have written before the storage is reused as IPv6.
  out.storage = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.len = sizeof(sockaddr_in6);
    out.family = AF_INET6;
    return true;
  }
  return false;
}

// Reads errno at once, so it must be called straight after the failing call.
std::string Why(const std::string& what) { return what + ": " + std::strerror(errno); }

// One held TCP connection; `pending` is the part of a length-prefixed
// message not yet complete.
struct Held {
  int fd;
  std::vector<unsigned char> pending;
};

// Counts the complete DNS-over-TCP messages in `held.pending` (two length
// bytes, then the message) and drops them.
int TakeMessages(Held& held) {
  int n = 0;
  for (;;) {
    if (held.pending.size() < 2) break;
    // The length is big-endian: bytes 0x00 0x1d give 29, so that message is complete once 31 bytes
    // are pending; a partial one waits for the next recv.
    const std::size_t len = (std::size_t{held.pending[0]} << 8) | held.pending[1];
    if (held.pending.size() < 2 + len) break;
    held.pending.erase(held.pending.begin(), held.pending.begin() + static_cast<std::ptrdiff_t>(2 + len));
    ++n;
  }
  return n;
}

}  // namespace

BlackholeDns::BlackholeDns(const std::string& address, unsigned short port) : address_(address), port_(port) {
  Address addr;
  if (!ParseAddress(address, port, addr)) {
    error_ = "not a numeric address: " + address;
    return;
  }
  // Never read by Loop; one write keeps it readable, and that alone stops the loop.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    error_ = Why("eventfd");
    return;
  }
  udp_fd_ = ::socket(addr.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (udp_fd_ < 0 || ::bind(udp_fd_, reinterpret_cast<sockaddr*>(&addr.storage), addr.len) != 0) {
    error_ = Why("udp bind " + HostPort());
    return;
  }
  tcp_fd_ = ::socket(addr.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  // SO_REUSEADDR lets a later server bind the same port while connections of an earlier one linger
  // in TIME_WAIT.
  if (tcp_fd_ >= 0) ::setsockopt(tcp_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (tcp_fd_ < 0 || ::bind(tcp_fd_, reinterpret_cast<sockaddr*>(&addr.storage), addr.len) != 0 ||
      ::listen(tcp_fd_, 64) != 0) {
    error_ = Why("tcp listen " + HostPort());
    return;
  }
  // Started last, so the thread only sees sockets that are fully set up; after any earlier return
  // thread_ is not joinable and the destructor just closes what was opened.
  thread_ = std::thread([this] { Loop(); });
}

BlackholeDns::~BlackholeDns() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  for (int fd : {udp_fd_, tcp_fd_, wake_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string BlackholeDns::HostPort() const {
  const bool v6 = address_.find(':') != std::string::npos;
  return (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
}

void BlackholeDns::Loop() {
  std::vector<Held> held;
  std::vector<pollfd> fds;
  unsigned char buf[65536];
  for (;;) {
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({udp_fd_, POLLIN, 0});
    fds.push_back({tcp_fd_, POLLIN, 0});
    for (const auto& h : held) fds.push_back({h.fd, POLLIN, 0});
    // The time-out only bounds a wake-up that could somehow be missed.
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    // Any event on the eventfd means stop; since it is never read, every later poll would report
    // it too.
    if (fds[0].revents != 0) break;
    // Connections accepted below are appended after these and have no pollfd this round, so they
    // are first read in the next one.
    const std::size_t polled = fds.size() - 3;  // the held connections polled this round
    // Drains every queued datagram, one count each; the non-blocking socket makes recv fail once
    // none is left.
    if (fds[1].revents != 0) {
      while (::recv(udp_fd_, buf, sizeof buf, 0) >= 0) ++udp_questions_;
    }
    if (fds[2].revents != 0) {
      for (;;) {
        const int fd = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        ++tcp_connections_;
        held.push_back({fd, {}});
      }
    }
    // The held connections: read and drop; a peer that closes is let go.
    std::vector<Held> still;
    for (std::size_t i = 0; i < held.size(); ++i) {
      Held& h = held[i];
      bool closed = false;
      if (i < polled && fds[3 + i].revents != 0) {
        for (;;) {
          const ssize_t n = ::recv(h.fd, buf, sizeof buf, 0);
          if (n > 0) {
            h.pending.insert(h.pending.end(), buf, buf + n);
            tcp_questions_ += TakeMessages(h);
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          // EOF or a real error lets the connection go; EAGAIN only means everything sent so far
          // has been read.
          if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
          break;
        }
      }
      if (closed) {
        ::close(h.fd);
      } else {
        still.push_back(std::move(h));
      }
    }
    // Only the connections kept open survive into the next round's poll list.
    held = std::move(still);
  }
  for (const auto& h : held) ::close(h.fd);
}

}  // namespace pulsevane::testing
