// The Wi-Fi name in nl80211 replies: the information elements on their own,
// an interface reply, and a scan dump of several messages walked the way
// libnl walks a received buffer.
//
// Input: one byte choosing what the rest is (0: elements, 1: an interface
// reply datagram, 2: a scan dump datagram).

#include <linux/netlink.h>
#include <netlink/msg.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "platform/linux/nl80211_ssid.h"

namespace linuxnet = pulsevane::platform::linuxnet;
using pulsevane::fuzz::Input;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const int mode = in.Byte() % 3;
  const auto rest = in.RestBytes();
  if (mode == 0) {
    const std::vector<std::uint8_t> ies(rest.begin(), rest.end());
    if (auto ssid = linuxnet::SsidFromIes(ies)) PV_FUZZ_CHECK(ssid->size() <= 32);
    return 0;
  }
  std::vector<std::uint32_t> aligned((rest.size() + 3) / 4);
  if (!rest.empty()) std::memcpy(aligned.data(), rest.data(), rest.size());
  auto* h = reinterpret_cast<nlmsghdr*>(aligned.data());
  int remaining = static_cast<int>(rest.size());
  linuxnet::AssociatedSsid associated;
  for (; nlmsg_ok(h, remaining); h = nlmsg_next(h, &remaining)) {
    if (mode == 1) {
      if (auto ssid = linuxnet::SsidFromInterfaceReply(h)) PV_FUZZ_CHECK(ssid->size() <= 32);
    } else {
      associated.Add(h);
    }
  }
  if (associated.Ssid()) {
    PV_FUZZ_CHECK(associated.Associated());
    PV_FUZZ_CHECK(linuxnet::IsNamedSsid(*associated.Ssid()) && associated.Ssid()->size() <= 32);
  }
  return 0;
}
