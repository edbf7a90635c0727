#pragma once
// A small HTTP server on 127.0.0.1 for the probe and captive-portal checks:
// each connection gets one canned answer, chosen by the current mode.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pulsevane::testing {

class FakeHttpServer {
 public:
  enum class Mode {
    k204,          // 204, no body
    k204WithBody,  // 204 that carries a body anyway
    k200,          // 200 with a page
    k301,          // redirect to a login page
    k302,
    k503,
    kSilent,       // accepts, reads, never answers
    kClose,        // accepts and closes without a word
  };

  FakeHttpServer();  // listens on 127.0.0.1, a port of its own
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  void SetMode(Mode m) { mode_ = m; }
  // Answers for the next requests, one each, before the mode applies again.
  void Script(std::vector<Mode> next) {
    std::lock_guard lock(mu_);
    script_.insert(script_.end(), next.begin(), next.end());
  }
  unsigned short Port() const { return port_; }
  std::string Url(const std::string& path = "/generate_204") const;

  int Requests() const { return requests_; }
  // The request heads received so far, in order.
  std::vector<std::string> Heads() const;

  // A port on 127.0.0.1 where nothing listens (connections are refused).
  static unsigned short RefusedPort();

 private:
  void Serve(int fd);
  int listen_fd_ = -1;
  // Readable once the server stops: wakes every wait of its threads at once.
  int stop_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<Mode> mode_{Mode::k204};
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<Mode> script_;
  std::vector<int> open_fds_;
  std::thread accept_thread_;
  std::vector<std::thread> workers_;
};

}  // namespace pulsevane::testing
