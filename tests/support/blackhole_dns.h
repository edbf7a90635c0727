#pragma once
// A DNS server that takes every question and never answers: the resolver of
// a network that is down in the worst way, where a lookup neither succeeds
// nor fails but waits out the resolver's own time limits.
//
// It listens on UDP and TCP at one address and port (by default 127.0.0.53:53,
// the address a resolv.conf of the test names). UDP datagrams are read and
// dropped; TCP connections are accepted and held open, whatever arrives on
// them read and dropped, until the server goes. The sockets are made in the
// network namespace of the thread that constructs it.

#include <atomic>
#include <string>
#include <thread>

namespace pulsevane::testing {

class BlackholeDns {
 public:
  explicit BlackholeDns(const std::string& address = "127.0.0.53", unsigned short port = 53);
  // Stops and joins its thread; bounded (the thread is woken at once).
  ~BlackholeDns();
  BlackholeDns(const BlackholeDns&) = delete;
  BlackholeDns& operator=(const BlackholeDns&) = delete;

  // Whether both sockets are bound and listening; otherwise error() says why.
  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  // "address:port", as a server list names it.
  std::string HostPort() const;

  // The questions swallowed so far: one per UDP datagram, one per
  // length-prefixed message on a TCP connection.
  int Questions() const { return udp_questions_ + tcp_questions_; }
  int UdpQuestions() const { return udp_questions_; }
  int TcpQuestions() const { return tcp_questions_; }
  int TcpConnections() const { return tcp_connections_; }

 private:
  void Loop();

  std::string address_;
  unsigned short port_;
  std::string error_;
  int udp_fd_ = -1;
  int tcp_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<int> udp_questions_{0};
  std::atomic<int> tcp_questions_{0};
  std::atomic<int> tcp_connections_{0};
  std::thread thread_;
};

}  // namespace pulsevane::testing
