/*
 * Runs the fake HTTP server. An accept thread waits on the listening socket and the stop eventfd,
 * and starts one worker thread per connection. Each worker reads the request head up to the blank
 * line and records it. It then takes the next scripted mode, or else the current one, and writes
 * one canned answer. The mutex guards the heads, the script and the open descriptors. The
 * destructor shuts those descriptors down so blocked workers return, then joins the workers and
 * closes each fd.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace pulsevane::testing {
namespace {

// Waits until fd is readable or the server stops; true when fd is readable.
bool WaitReadable(int fd, int stop_fd) {
  // stop_fd is never read, so once written it wakes this and every later call at once.
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  if (::poll(p, 2, -1) <= 0) return false;
  // Stop wins over data: a readable fd still yields false once the server is stopping.
  return p[1].revents == 0 && p[0].revents != 0;
}

void SendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    // A peer that has gone just ends the send; MSG_NOSIGNAL keeps that from raising SIGPIPE.
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

FakeHttpServer::FakeHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // Port 0 in bind lets the kernel pick a free port; getsockname reports which one.
  port_ = ntohs(addr.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  accept_thread_ = std::thread([this] {
    while (!stop_) {
      // On a stop wake-up this continues to the loop test, which then sees stop_ and ends.
      if (!WaitReadable(listen_fd_, stop_fd_)) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

FakeHttpServer::~FakeHttpServer() {
  // stop_ is set before the eventfd is written, so every thread woken by it sees stop_ true.
  stop_ = true;
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  accept_thread_.join();
  {
    std::lock_guard lock(mu_);
    // shutdown rather than close, so a worker blocked on fd wakes while the descriptor number
    // stays valid until it has been joined.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  for (int fd : open_fds_) ::close(fd);
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string FakeHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> FakeHttpServer::Heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

unsigned short FakeHttpServer::RefusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound, never listened: the port refuses
  return ntohs(addr.sin_port);
}

void FakeHttpServer::Serve(int fd) {
  std::string head;
  char buf[4096];
  // Reads until the blank line that ends the head; anything that arrived in the same reads is kept
  // in head too.
  while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
    if (!WaitReadable(fd, stop_fd_)) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  if (stop_) return;
  Mode mode = mode_.load();
  {
    std::lock_guard lock(mu_);
    heads_.push_back(head);
    // A scripted mode serves exactly one request, in order: Script({k503, k204}) with mode k200
    // answers 503, then 204, then 200 from then on.
    if (!script_.empty()) {
      mode = script_.front();
      script_.erase(script_.begin());
    }
  }
  requests_++;  // after the head is recorded: a counted request has its head
  std::string answer;
  switch (mode) {
    case Mode::k204: answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"; break;
    case Mode::k204WithBody:
      answer = "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
      break;
    case Mode::k200:
      answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 12\r\nConnection: close\r\n\r\n<p>login</p>";
      break;
    case Mode::k301:
      answer = "HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:1/login\r\nContent-Length: 0\r\n\r\n";
      break;
    case Mode::k302:
      answer = "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/login\r\nContent-Length: 0\r\n\r\n";
      break;
    case Mode::k503:
      answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      break;
    case Mode::kSilent:
      // Keeps reading until the peer closes or the server stops, so the client gets neither an
      // answer nor an end.
      while (!stop_) {
        if (WaitReadable(fd, stop_fd_) && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
      }
      return;
    case Mode::kClose: ::shutdown(fd, SHUT_RDWR); return;
  }
  SendAll(fd, answer);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace pulsevane::testing
