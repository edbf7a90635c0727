// What an rtnetlink socket receives: a datagram of messages, walked the way
// libnl walks a received buffer (a header whose length runs past the
// datagram ends it), each message read as a link description (and that as
// the interface list reports it), as a default route of either family and
// as the answer to a route lookup of either family; and the same datagram
// counted as change notifications.

#include <linux/netlink.h>
#include <netlink/msg.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "platform/linux/netlink_changes.h"
#include "platform/linux/rtnl_replies.h"

namespace linuxnet = pulsevane::platform::linuxnet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int changes =
      linuxnet::CountNetlinkChanges(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size));
  PV_FUZZ_CHECK(changes >= 0);

  // Netlink buffers are 4-byte aligned; the copy is exactly as long as the
  // datagram, so reading past it is caught.
  std::vector<std::uint32_t> aligned((size + 3) / 4);
  if (size > 0) std::memcpy(aligned.data(), data, size);
  auto* h = reinterpret_cast<nlmsghdr*>(aligned.data());
  int remaining = static_cast<int>(size);
  for (; nlmsg_ok(h, remaining); h = nlmsg_next(h, &remaining)) {
    if (auto link = linuxnet::LinkFromReply(h)) {
      PV_FUZZ_CHECK(h->nlmsg_type == RTM_NEWLINK);
      PV_FUZZ_CHECK(link->address.size() <= size);
      const auto info = linuxnet::InterfaceFromLink(*link);
      PV_FUZZ_CHECK(info.name == link->name && info.index == link->index);
      PV_FUZZ_CHECK(info.hardware_addr.empty() || info.hardware_addr == link->address);
    }
    for (const int family : {AF_INET, AF_INET6}) {
      if (auto route = linuxnet::AsDefaultRoute(h, family)) {
        PV_FUZZ_CHECK(h->nlmsg_type == RTM_NEWROUTE);
        if (!route->unicast) PV_FUZZ_CHECK(!route->router.has_value() && route->ifindex == 0);
      }
      const auto answer = linuxnet::ReadLookupReply(h, family);
      if (answer.verdict == linuxnet::LookupAnswer::kRoute) {
        PV_FUZZ_CHECK(h->nlmsg_type == RTM_NEWROUTE && answer.ifindex > 0);
      } else {
        PV_FUZZ_CHECK(answer.ifindex == 0 && !answer.router.has_value());
        if (answer.verdict == linuxnet::LookupAnswer::kNoRoute) {
          PV_FUZZ_CHECK(h->nlmsg_type == RTM_NEWROUTE || h->nlmsg_type == NLMSG_ERROR);
        }
      }
    }
  }
  return 0;
}
