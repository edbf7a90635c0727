/*
 * Speaks HTTP/1.1 to a server on loopback TCP in three ways. Fetch builds one request, sends it
 * through RawExchange on a fresh connection and parses whatever came back before the close.
 * Connection keeps a socket and every byte it receives, for tests that drive the bytes by hand.
 * SseClient sends a GET for /connstatus and decodes a chunked event stream as it arrives. All
 * three share the file-local helpers for connecting, sending, head parsing and de-chunking, and
 * each read is bounded by a wait turned into a deadline on the steady clock.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace pulsevane::testing {
namespace {

int Connect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a peer that has
// gone into a false return instead of a SIGPIPE.
bool SendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string BuildRequest(unsigned short port, const std::string& method, const std::string& target,
                         std::map<std::string, std::string> headers, const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  // Names are compared without case, so "host" or "HOST" in `headers` also stops the default from
  // being added.
  for (const auto& [k, v] : headers) has_host = has_host || Lower(k) == "host";
  if (!has_host) headers["Host"] = "127.0.0.1:" + std::to_string(port);
  for (const auto& [k, v] : headers) {
    // A Host with an empty value is dropped here, which is how a caller sends a request with no
    // Host at all; any other empty header is still written.
    if (!v.empty() || Lower(k) != "host") req += k + ": " + v + "\r\n";
  }
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  return req;
}

// Parses "HTTP/1.1 200 OK\r\nName: value\r\n...\r\n\r\n"; the offset past it.
std::optional<std::size_t> ParseHead(const std::string& raw, HttpResponse& out) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  const auto first = raw.find("\r\n");
  const std::string status_line = raw.substr(0, first);
  const auto sp = status_line.find(' ');
  // atoi reads the digits after the first space, so "HTTP/1.1 404 Not Found" gives 404; a line
  // with no space gives 0.
  out.status = sp == std::string::npos ? 0 : std::atoi(status_line.c_str() + sp + 1);
  std::size_t pos = first + 2;
  while (pos < end) {
    const auto eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      // Names are lower-cased and leading spaces are dropped from values; a repeated name keeps
      // only its last value.
      out.headers[Lower(line.substr(0, colon))] = v;
    }
    pos = eol + 2;
  }
  return end + 4;
}

// De-chunks what is complete; returns the bytes consumed.
std::size_t Dechunk(const std::string& raw, std::size_t from, std::string& body, bool& last) {
  std::size_t pos = from;
  for (;;) {
    const auto eol = raw.find("\r\n", pos);
    // Returns the start of the chunk that is still incomplete, so the caller can keep those bytes
    // and call again once more arrive.
    if (eol == std::string::npos) return pos;
    // The size line is hexadecimal: "1a\r\n" announces 26 bytes, followed by their own CRLF.
    const std::size_t size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) {
      last = true;
      // The zero-size chunk ends the body, and anything after it is counted as consumed.
      return raw.size();
    }
    // The whole chunk and its closing CRLF must be present: 26 bytes need eol + 30 bytes in raw.
    if (raw.size() < eol + 2 + size + 2) return pos;
    body.append(raw, eol + 2, size);
    pos = eol + 2 + size + 2;
  }
}

}  // namespace

HttpResponse Fetch(unsigned short port, const std::string& method, const std::string& target,
                   std::map<std::string, std::string> headers, const std::string& body) {
  // The request asks for Connection: close, so RawExchange normally ends at the server's close
  // rather than at its default wait.
  const std::string raw = RawExchange(port, BuildRequest(port, method, target, std::move(headers), body));
  HttpResponse res;
  auto off = ParseHead(raw, res);
  // Without a complete head the result is a default response, whose status 0 marks no answer.
  if (!off) return {};
  if (Lower(res.Header("transfer-encoding")) == "chunked") {
    bool last = false;
    Dechunk(raw, *off, res.body, last);
  } else {
    // Without chunking, the body is every byte after the head; Content-Length is not used to cut
    // it.
    res.body = raw.substr(*off);
  }
  return res;
}

std::string RawExchange(unsigned short port, const std::string& raw, std::chrono::milliseconds wait) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  SendAll(fd, raw);
  std::string out;
  // One deadline covers the whole exchange, so each poll waits only for what is left of `wait`.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A zero from recv is the server's close and a negative one is an error; either ends the read
    // with what has arrived.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// closed_ is initialised from fd_, which is declared before it, so a failed connect starts out
// closed.
Connection::Connection(unsigned short port) : fd_(Connect(port)), closed_(fd_ < 0) {}

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Connection::Send(const std::string& data) { return fd_ >= 0 && SendAll(fd_, data); }

bool Connection::Fill(std::chrono::milliseconds wait) {
  if (fd_ < 0 || closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  // A negative wait is clamped to 0, so poll then only checks for data already there.
  if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, wait.count()))) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    // Both an end of stream and a reset count as the server closing.
    closed_ = true;
    return false;
  }
  received_.append(buf, static_cast<std::size_t>(n));
  return true;
}

namespace {
std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     deadline - std::chrono::steady_clock::now()));
}
}  // namespace

bool Connection::WaitFor(const std::string& text, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (received_.find(text) == std::string::npos) {
    if (closed_) return false;
    // Gives up only when a read found nothing, the connection is still open and the deadline has
    // passed; after a close, the loop checks for the text once more before returning false.
    if (!Fill(Left(deadline)) && !closed_ && Left(deadline).count() == 0) return false;
  }
  return true;
}

bool Connection::Closed(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Reads whatever has arrived (at least once, also with no time to wait):
  // an end of stream may follow data not yet read.
  while (!closed_) {
    if (!Fill(Left(deadline)) && !closed_ && Left(deadline).count() == 0) return false;
  }
  return true;
}

SseClient::SseClient(unsigned short port, std::map<std::string, std::string> headers) {
  // No Connection: close is sent, so the server can keep the stream open; unlike in Fetch, a
  // header with an empty value is still sent.
  fd_ = Connect(port);
  std::string req = "GET /connstatus HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers) has_host = has_host || Lower(k) == "host";
  if (!has_host) headers["Host"] = "127.0.0.1:" + std::to_string(port);
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  if (fd_ >= 0) SendAll(fd_, req);
}

SseClient::~SseClient() { Close(); }

void SseClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool SseClient::Fill(std::chrono::milliseconds wait) {
  if (fd_ < 0 || eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    // Decode also sets eof_ when the final chunk arrives.
    eof_ = true;
    return false;
  }
  raw_.append(buf, static_cast<std::size_t>(n));
  Decode();
  return true;
}

void SseClient::Decode() {
  // The head is parsed once and its bytes removed, so raw_ afterwards holds only body bytes, which
  // are always decoded as chunked.
  if (!head_done_) {
    auto off = ParseHead(raw_, head_);
    if (!off) return;
    head_done_ = true;
    raw_.erase(0, *off);
  }
  bool last = false;
  const std::size_t used = Dechunk(raw_, 0, body_, last);
  // Only complete chunks leave raw_; a partial one stays there for the next Fill.
  raw_.erase(0, used);
  if (last) eof_ = true;
}

std::optional<HttpResponse> SseClient::Head(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!head_done_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Fill(left)) break;
  }
  if (!head_done_) return std::nullopt;
  return head_;
}

std::optional<std::string> SseClient::Next(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Events end at a blank line in the de-chunked body. Example: with body_ "data:a\n\ndata:b",
    // the first call returns "data:a" and sets consumed_ to 8; the next call waits until "\n\n"
    // follows "data:b".
    const auto end = body_.find("\n\n", consumed_);
    if (end != std::string::npos) {
      std::string event = body_.substr(consumed_, end - consumed_);
      // body_ stays whole for Body(); consumed_ only marks where the next event starts.
      consumed_ = end + 2;
      return event;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Fill(left)) return std::nullopt;
  }
}

bool SseClient::Closed(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Fill's result is not needed here: the loop ends on eof_ or at the deadline.
    Fill(left);
  }
  return true;
}

}  // namespace pulsevane::testing
