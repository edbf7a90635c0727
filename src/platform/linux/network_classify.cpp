// How ClassifyNetworkInterface names a link. The first row that matches
// decides:
//
//   what the link shows                                  kind of interface
//   ---------------------------------------------------  -----------------
//   sysfs DEVTYPE=wlan, or a phy80211 link in sysfs      Wi-Fi (2)
//   DEVTYPE=wwan; kind wwan or rmnet; ARPHRD_RAWIP       cellular (3)
//   ARPHRD_PPP (kind ppp or none)                        VPN (4)
//   kind wireguard, tun (tun and tap alike), xfrm,       VPN (4)
//     vti, vti6, ovpn
//   kind bridge, bond, team, openvswitch;                bridge (5)
//     no kind and DEVTYPE=bridge or bond
//   kind sit, ipip, gre, gretap, ip6tnl, ip6gre,         tunnel (7)
//     ip6gretap, erspan, ip6erspan, vxlan, geneve,
//     bareudp; ARPHRD_TUNNEL, _TUNNEL6, _SIT, _IPGRE,
//     _IP6GRE
//   kind dsa (a port of a switch chip)                   Ethernet (1)
//   any other kind: vlan, macvlan, macvtap, ipvlan,      virtual (6)
//     ipvtap, veth, vrf, dummy, ifb, netkit, ...;
//     no kind and DEVTYPE=vlan
//   no kind and ARPHRD_ETHER (a real device's driver)    Ethernet (1)
//   anything else (loopback, ARPHRD_NONE, ...)           none (0)
//
// Why so:
// - A cellular modem's data link is Ethernet-like (qmi_wwan, cdc_mbim) or
//   bare IP (ARPHRD_RAWIP, a type only modems use); its driver says wwan.
// - PPP is dial-up, PPPoE, L2TP or PPTP; from the link alone a VPN is the
//   likeliest, and a serial 3G modem's PPP link counts as one too.
// - tun and tap links carry the user-space VPNs (OpenVPN, Tailscale,
//   ZeroTier). A tap can also be a virtual machine's port, but such a port
//   never carries the default route, which is what gets classified.
// - A link with a kind is a software device, so veth (a container's or a
//   namespace's cable) and macvlan count as virtual, not as Ethernet.
// - vxlan and geneve wrap Ethernet frames in UDP: tunnels.

#include "platform/linux/network_classify.h"

#include <linux/if_arp.h>

#include <algorithm>
#include <array>

namespace pulsevane::platform::linuxnet {

namespace {

template <std::size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

constexpr std::array<std::string_view, 2> kCellularKinds{"wwan", "rmnet"};
constexpr std::array<std::string_view, 7> kVpnKinds{"wireguard", "tun", "xfrm", "vti", "vti6", "ovpn", "ppp"};
constexpr std::array<std::string_view, 4> kBridgeKinds{"bridge", "bond", "team", "openvswitch"};
constexpr std::array<std::string_view, 12> kTunnelKinds{"sit",       "ipip",   "gre",       "gretap",
                                                        "ip6tnl",    "ip6gre", "ip6gretap", "erspan",
                                                        "ip6erspan", "vxlan",  "geneve",    "bareudp"};
constexpr std::array<unsigned, 5> kTunnelTypes{ARPHRD_TUNNEL, ARPHRD_TUNNEL6, ARPHRD_SIT, ARPHRD_IPGRE, ARPHRD_IP6GRE};

}  // namespace

ClassifiedInterface ClassifyLink(const LinkFacts& link) {
  if (link.devtype == "wlan" || link.has_phy80211) return kClassifiedInterfaceWiFi;
  if (link.devtype == "wwan" || OneOf(link.kind, kCellularKinds) || link.arphrd == ARPHRD_RAWIP) {
    return kClassifiedInterfaceCellular;
  }
  if (link.arphrd == ARPHRD_PPP || OneOf(link.kind, kVpnKinds)) return kClassifiedInterfaceVpn;
  if (OneOf(link.kind, kBridgeKinds)) return kClassifiedInterfaceBridge;
  if (OneOf(link.kind, kTunnelKinds) ||
      std::find(kTunnelTypes.begin(), kTunnelTypes.end(), link.arphrd) != kTunnelTypes.end()) {
    return kClassifiedInterfaceTunnel;
  }
  if (link.kind == "dsa") return kClassifiedInterfaceEthernet;
  if (!link.kind.empty()) return kClassifiedInterfaceVirtual;
  // No kind: a hardware driver's device, or one whose driver names no kind.
  if (link.devtype == "bridge" || link.devtype == "bond") return kClassifiedInterfaceBridge;
  if (link.devtype == "vlan") return kClassifiedInterfaceVirtual;
  if (link.arphrd == ARPHRD_ETHER) return kClassifiedInterfaceEthernet;
  return kClassifiedInterfaceNone;
}

}  // namespace pulsevane::platform::linuxnet
