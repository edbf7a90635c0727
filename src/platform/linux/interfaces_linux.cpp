// The interface list from rtnetlink (RTM_GETLINK for one name), which
// reports link-layer addresses of every length, unlike the SIOCGIF ioctls.

#include <net/if.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "platform/interfaces.h"

namespace pulsevane::platform {

namespace {

struct SocketFree {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct LinkPut {
  void operator()(rtnl_link* l) const { rtnl_link_put(l); }
};

}  // namespace

utils::Result<InterfaceInfo> InterfaceByName(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return utils::Fail("no such network interface");
  std::unique_ptr<nl_sock, SocketFree> sock(nl_socket_alloc());
  if (!sock) return utils::Fail("netlink socket: out of memory");
  if (int err = nl_connect(sock.get(), NETLINK_ROUTE); err < 0) {
    return utils::Fail(std::string("netlink connect: ") + nl_geterror(err));
  }
  rtnl_link* raw = nullptr;
  const std::string n(name);
  if (int err = rtnl_link_get_kernel(sock.get(), 0, n.c_str(), &raw); err < 0) {
    if (err == -NLE_NODEV || err == -NLE_OBJ_NOTFOUND) return utils::Fail("no such network interface");
    return utils::Fail(std::string("route ip+net: ") + nl_geterror(err));
  }
  std::unique_ptr<rtnl_link, LinkPut> link(raw);

  InterfaceInfo info;
  info.index = rtnl_link_get_ifindex(link.get());
  info.mtu = static_cast<int>(rtnl_link_get_mtu(link.get()));
  info.name = rtnl_link_get_name(link.get()) != nullptr ? rtnl_link_get_name(link.get()) : n;
  if (nl_addr* a = rtnl_link_get_addr(link.get()); a != nullptr) {
    const auto* bytes = static_cast<const std::uint8_t*>(nl_addr_get_binary_addr(a));
    const unsigned len = nl_addr_get_len(a);
    // Tunnels report their IPv4 or IPv6 end point here: that is no
    // link-layer address.
    const bool tunnel_endpoint = nl_addr_get_family(a) == AF_INET || nl_addr_get_family(a) == AF_INET6;
    if (bytes != nullptr && !tunnel_endpoint && std::any_of(bytes, bytes + len, [](std::uint8_t b) { return b != 0; })) {
      info.hardware_addr.assign(bytes, bytes + len);
    }
  }
  const unsigned flags = rtnl_link_get_flags(link.get());
  info.up = (flags & IFF_UP) != 0;
  info.broadcast = (flags & IFF_BROADCAST) != 0;
  info.loopback = (flags & IFF_LOOPBACK) != 0;
  info.point_to_point = (flags & IFF_POINTOPOINT) != 0;
  info.multicast = (flags & IFF_MULTICAST) != 0;
  info.running = (flags & IFF_RUNNING) != 0;
  return info;
}

}  // namespace pulsevane::platform
