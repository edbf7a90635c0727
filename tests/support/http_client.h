#pragma once
// A real HTTP/1.1 client for tests, over loopback TCP with bounded waits.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pulsevane::testing {

struct HttpResponse {
  int status = 0;  // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// One request on a fresh connection. Host is "127.0.0.1:<port>" unless
// `headers` names one ("" in the map leaves it out).
HttpResponse Fetch(unsigned short port, const std::string& method, const std::string& target,
                   std::map<std::string, std::string> headers = {}, const std::string& body = "");

// Sends raw bytes, half-closes nothing, and returns everything the server
// sends until it closes the connection or `wait` passes.
std::string RawExchange(unsigned short port, const std::string& raw,
                        std::chrono::milliseconds wait = std::chrono::seconds(5));

// A raw connection for requests that must be malformed, stalled or left
// idle: bytes go out as given, and everything the server sends is kept.
class Connection {
 public:
  explicit Connection(unsigned short port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Ok() const { return fd_ >= 0; }
  bool Send(const std::string& data);
  // Reads until `text` has arrived (true), or the server closes or `wait`
  // passes (false).
  bool WaitFor(const std::string& text, std::chrono::milliseconds wait);
  // Waits up to `wait` for the server to close the connection (an end of
  // stream or a reset); whether it did.
  bool Closed(std::chrono::milliseconds wait);
  // Everything received so far.
  const std::string& Received() const { return received_; }
  void Close();

 private:
  // Reads what arrives within `wait`; whether anything did.
  bool Fill(std::chrono::milliseconds wait);
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

// A live-status stream: connects, asks for /connstatus and reads events.
class SseClient {
 public:
  explicit SseClient(unsigned short port, std::map<std::string, std::string> headers = {});
  ~SseClient();
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

  // The status line and headers (waits for them up to `wait`).
  std::optional<HttpResponse> Head(std::chrono::milliseconds wait);
  // The next event payload, e.g. "data:{...}" (without the blank line), or
  // none when nothing arrives in time or the stream has ended.
  std::optional<std::string> Next(std::chrono::milliseconds wait);
  // Whether the server closed the connection (waits up to `wait`).
  bool Closed(std::chrono::milliseconds wait);
  // Every byte of the body received so far, de-chunked.
  const std::string& Body() const { return body_; }
  void Close();

 private:
  bool Fill(std::chrono::milliseconds wait);
  void Decode();
  int fd_ = -1;
  bool eof_ = false;
  std::string raw_;    // undecoded bytes
  bool head_done_ = false;
  HttpResponse head_;
  std::string body_;   // decoded body
  std::size_t consumed_ = 0;  // of body_, by Next
};

}  // namespace pulsevane::testing
