// The network change watcher on Linux: an rtnetlink socket subscribed to
// the notifications of links, addresses, routes and routing rules (IPv4 and
// IPv6), and an eventfd that a stop writes to, waited on together in poll().
// The poll has no time limit: the eventfd keeps a stop until it is read
// (it never is), so a stop given at any moment wakes the watch, and an idle
// network costs no wake-ups at all.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/linux/event_fd.h"
#include "platform/linux/netlink_changes.h"
#include "platform/network.h"
#include "utils/unique_fd.h"

namespace pulsevane::platform {

namespace {

// Routing rules too: a VPN may leave the main table alone and send traffic
// to a table of its own with a rule.
constexpr std::array<unsigned, 7> kGroups{RTNLGRP_LINK,       RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR,
                                          RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE,  RTNLGRP_IPV4_RULE,
                                          RTNLGRP_IPV6_RULE};
// Notifications are small (a few hundred bytes, a link's a few KiB); a
// datagram larger than this buffer is counted as changes all the same.
constexpr std::size_t kReceiveBuffer = 64 * 1024;
// Asked of the kernel so that a burst (a VPN adding hundreds of routes)
// does not overflow the socket; it may grant less.
constexpr int kSocketBuffer = 1024 * 1024;
// Datagrams read in one go before looking for a stop again.
constexpr int kBatch = 64;

class NetlinkWatcher final : public NetworkChangeWatcher {
 public:
  int WatchNetworkChanges(const std::function<void()>& go_network_changed) override {
    if (stopped_.load(std::memory_order_acquire)) return 0;
    if (!stop_.Valid()) return 1;

    const utils::UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (sock.Get() < 0) return 1;
    // Best effort: the default buffer works too, with more overflows.
    (void)::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return 2;
    for (const unsigned group : kGroups) {
      if (::setsockopt(sock.Get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) return 3;
    }

    std::vector<std::byte> buffer(kReceiveBuffer);
    for (;;) {
      if (stopped_.load(std::memory_order_acquire)) return 0;
      std::array<pollfd, 2> fds{pollfd{sock.Get(), POLLIN, 0}, pollfd{stop_.Fd(), POLLIN, 0}};
      const int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return 4;
      }
      if (fds[1].revents != 0) return 0;  // only a stop writes there
      if ((fds[0].revents & POLLNVAL) != 0) return 4;
      if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      if (!Drain(sock.Get(), buffer, go_network_changed)) return 4;
    }
  }

  void StopNetworkChanges() override {
    // The flag answers a watch that has not begun; the signal wakes one in
    // its poll, whenever that poll began.
    stopped_.store(true, std::memory_order_release);
    stop_.Notify();
  }

 private:
  // Reads what the socket holds, up to kBatch datagrams, calling `changed`
  // for each change; false when the socket failed.
  static bool Drain(int sock, std::vector<std::byte>& buffer, const std::function<void()>& changed) {
    for (int i = 0; i < kBatch; ++i) {
      sockaddr_nl from{};
      socklen_t from_len = sizeof from;
      const ssize_t got =
          ::recvfrom(sock, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {
          // The socket overflowed: notifications were lost, which is a change
          // of its own; the socket goes on.
          changed();
          continue;
        }
        return false;
      }
      // Only the kernel speaks for the network's configuration.
      if (from.nl_pid != 0) continue;
      const std::size_t size = static_cast<std::size_t>(got);
      int changes = linuxnet::CountNetlinkChanges(std::span(buffer.data(), std::min(size, buffer.size())));
      // What did not fit in the buffer is lost: one more change.
      if (size > buffer.size()) ++changes;
      for (int c = 0; c < changes; ++c) changed();
    }
    return true;
  }

  const EventFd stop_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::unique_ptr<NetworkChangeWatcher> NewNetworkChangeWatcher() { return std::make_unique<NetlinkWatcher>(); }

}  // namespace pulsevane::platform
