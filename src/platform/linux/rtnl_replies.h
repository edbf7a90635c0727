#pragma once
// Reading rtnetlink replies, apart from the kernel I/O in network_linux.cpp:
// a link's description, the routes of a route dump and the answer to a
// route lookup, parsed as they come.

#include <linux/netlink.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interfaces.h"
#include "utils/error.h"

namespace pulsevane::platform::linuxnet {

struct LinkInfo {
  int index = 0;
  unsigned arphrd = 0;
  unsigned flags = 0;  // IFF_*
  unsigned mtu = 0;    // 0 when not reported
  std::string name;
  std::string kind;  // IFLA_INFO_KIND; empty for a hardware device
  std::vector<std::uint8_t> address;  // IFLA_ADDRESS as reported; empty when none
};

// The link an RTM_NEWLINK message describes; none for any other message,
// one without a name, or one whose attributes do not parse.
std::optional<LinkInfo> LinkFromReply(nlmsghdr* h);

// A default route of the main table, as far as choosing one goes.
struct DefaultRoute {
  std::uint32_t priority = 0;
  bool unicast = false;  // otherwise one that refuses traffic (unreachable, blackhole, ...)
  int ifindex = 0;
  std::optional<std::string> router;
};

// The route of `h` when it is a default route of `family` in the main table
// that counts in the choice: one for all traffic (no source prefix, no TOS)
// and, when it forwards, with a next hop the kernel still uses; its first
// such next hop gives interface and router.
std::optional<DefaultRoute> AsDefaultRoute(nlmsghdr* h, int family);

// What the kernel answered when asked which route traffic to one address
// would take (RTM_GETROUTE for that address: a lookup, nothing is sent).
struct LookupAnswer {
  enum Verdict {
    kUnusable,  // no answer that can be read; the main table's default decides
    kNoRoute,   // the address cannot be reached: no route leads out
    kRoute,     // traffic would leave through `ifindex`
  };
  Verdict verdict = kUnusable;
  int ifindex = 0;
  std::optional<std::string> router;  // the next hop's router; none for a route straight onto the link
};

// The answer in the kernel's reply `h` to a lookup of an address of
// `family`. A route that forwards (unicast) through an interface is kRoute,
// with the next hop the kernel uses; one that refuses traffic (unreachable,
// prohibit, blackhole) is kNoRoute, and so is an error report of
// "network unreachable", "no route to host" or "permission denied" (what a
// refusing route or the lack of any route makes of a lookup). Anything else
// (a local or broadcast route, another family, another error, a message
// that does not parse) is kUnusable.
LookupAnswer ReadLookupReply(nlmsghdr* h, int family);

// The link named `name`, asked of the kernel: none when it knows no such
// link, an error when it could not be asked or did not answer in time.
utils::Result<std::optional<LinkInfo>> LinkByName(std::string_view name);

// What the interface list reports of a link.
InterfaceInfo InterfaceFromLink(const LinkInfo& link);

}  // namespace pulsevane::platform::linuxnet
