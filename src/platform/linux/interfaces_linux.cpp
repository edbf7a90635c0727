// The interface list from rtnetlink (RTM_GETLINK for one name), which
// reports link-layer addresses of every length, unlike the SIOCGIF ioctls.
// The reply is read by our own parser (rtnl_replies.h), not libnl's link
// object parser, which hands a tunnel's missing IFLA_INFO_DATA to its
// kind's parser as a null attribute.

#include <net/if.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/interfaces.h"
#include "platform/linux/rtnl_replies.h"

namespace pulsevane::platform {

// Declared in rtnl_replies.h.
InterfaceInfo linuxnet::InterfaceFromLink(const LinkInfo& link) {
  InterfaceInfo info;
  info.index = link.index;
  info.mtu = static_cast<int>(link.mtu);
  info.name = link.name;
  // Tunnels report their IPv4 or IPv6 end point here: that is no
  // link-layer address. Nor is one of only zeros.
  const std::size_t len = link.address.size();
  if (len != 4 && len != 16 &&
      std::any_of(link.address.begin(), link.address.end(), [](std::uint8_t b) { return b != 0; })) {
    info.hardware_addr = link.address;
  }
  info.up = (link.flags & IFF_UP) != 0;
  info.broadcast = (link.flags & IFF_BROADCAST) != 0;
  info.loopback = (link.flags & IFF_LOOPBACK) != 0;
  info.point_to_point = (link.flags & IFF_POINTOPOINT) != 0;
  info.multicast = (link.flags & IFF_MULTICAST) != 0;
  info.running = (link.flags & IFF_RUNNING) != 0;
  return info;
}

utils::Result<InterfaceInfo> InterfaceByName(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return utils::Fail("no such network interface");
  auto link = linuxnet::LinkByName(name);
  if (!link) return utils::Fail(link.error());
  if (!*link) return utils::Fail("no such network interface");
  return linuxnet::InterfaceFromLink(**link);
}

}  // namespace pulsevane::platform
