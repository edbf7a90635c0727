#pragma once
// The decision behind ClassifyNetworkInterface, apart from the kernel: what
// kind of interface the facts the kernel and sysfs give about a link make it.

#include <string_view>

#include "platform/network.h"

namespace pulsevane::platform::linuxnet {

// The facts about one link.
struct LinkFacts {
  std::string_view kind;      // IFLA_INFO_KIND ("veth", "bridge", ...); empty for a hardware device
  unsigned arphrd = 0;        // the hardware type, ARPHRD_*
  std::string_view devtype;   // DEVTYPE in sysfs uevent ("wlan", "wwan", ...); empty when none
  bool has_phy80211 = false;  // sysfs has a phy80211 link for it
};

// The kind of interface such a link is (the table in network_classify.cpp).
ClassifiedInterface ClassifyLink(const LinkFacts& link);

}  // namespace pulsevane::platform::linuxnet
