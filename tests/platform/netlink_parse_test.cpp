// The parts of the network layer that read what the kernel says, fed with
// messages built here: the link classification, the Wi-Fi name in nl80211
// replies, the default routes of a route dump, the answer to a route lookup,
// and the counting of rtnetlink notifications.

#include <gtest/gtest.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/netlink_changes.h"
#include "platform/linux/network_classify.h"
#include "platform/linux/nl80211_ssid.h"
#include "platform/linux/rtnl_replies.h"

namespace pulsevane::platform::linuxnet {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds an SSID information element: id 0, the length in one byte, then the name's bytes
// unchanged.
Bytes Ssid(const std::string& s) {
  Bytes out{0, static_cast<std::uint8_t>(s.size())};
  for (const char c : s) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

// Joins byte vectors in order, for element lists and next-hop payloads.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- Classification ----

TEST(ClassifyLinkTest, Table) {
  struct Case {
    const char* name;
    LinkFacts link;
    ClassifiedInterface want;
  };
  // Per the case names, each LinkFacts lists the link kind, the ARPHRD type, the DEVTYPE text and
  // whether phy80211 is present. The kind wins over the hardware type: tun with Ethernet frames is
  // VPN, gretap is a tunnel, and an unlisted kind is virtual. With no kind, DEVTYPE, phy80211 and
  // the hardware type decide. Loopback, no type and InfiniBand give none.
  const Case cases[] = {
      {"wired NIC", {"", ARPHRD_ETHER, "", false}, kClassifiedInterfaceEthernet},
      {"Wi-Fi by DEVTYPE", {"", ARPHRD_ETHER, "wlan", false}, kClassifiedInterfaceWiFi},
      {"Wi-Fi by phy80211 alone", {"", ARPHRD_ETHER, "", true}, kClassifiedInterfaceWiFi},
      {"Wi-Fi monitor interface", {"", ARPHRD_IEEE80211_RADIOTAP, "", true}, kClassifiedInterfaceWiFi},
      {"cellular, Ethernet-like driver", {"", ARPHRD_ETHER, "wwan", false}, kClassifiedInterfaceCellular},
      {"cellular, raw IP without DEVTYPE", {"", ARPHRD_RAWIP, "", false}, kClassifiedInterfaceCellular},
      {"cellular, wwan link", {"wwan", ARPHRD_NONE, "", false}, kClassifiedInterfaceCellular},
      {"cellular, rmnet link", {"rmnet", ARPHRD_RAWIP, "", false}, kClassifiedInterfaceCellular},
      {"PPP", {"", ARPHRD_PPP, "", false}, kClassifiedInterfaceVpn},
      {"PPP made over rtnetlink", {"ppp", ARPHRD_PPP, "", false}, kClassifiedInterfaceVpn},
      {"WireGuard", {"wireguard", ARPHRD_NONE, "", false}, kClassifiedInterfaceVpn},
      {"tun", {"tun", ARPHRD_NONE, "", false}, kClassifiedInterfaceVpn},
      {"tap (Ethernet frames, still a tun link)", {"tun", ARPHRD_ETHER, "", false}, kClassifiedInterfaceVpn},
      {"IPsec xfrm", {"xfrm", ARPHRD_NONE, "", false}, kClassifiedInterfaceVpn},
      {"bridge", {"bridge", ARPHRD_ETHER, "bridge", false}, kClassifiedInterfaceBridge},
      {"bond", {"bond", ARPHRD_ETHER, "bond", false}, kClassifiedInterfaceBridge},
      {"team", {"team", ARPHRD_ETHER, "", false}, kClassifiedInterfaceBridge},
      {"bridge without a kind is no NIC", {"", ARPHRD_ETHER, "bridge", false}, kClassifiedInterfaceBridge},
      {"VLAN", {"vlan", ARPHRD_ETHER, "vlan", false}, kClassifiedInterfaceVirtual},
      {"VLAN without a kind is no NIC", {"", ARPHRD_ETHER, "vlan", false}, kClassifiedInterfaceVirtual},
      {"macvlan", {"macvlan", ARPHRD_ETHER, "", false}, kClassifiedInterfaceVirtual},
      {"veth", {"veth", ARPHRD_ETHER, "", false}, kClassifiedInterfaceVirtual},
      {"dummy", {"dummy", ARPHRD_ETHER, "", false}, kClassifiedInterfaceVirtual},
      {"a kind not known here is still software", {"newkind", ARPHRD_ETHER, "", false}, kClassifiedInterfaceVirtual},
      {"sit", {"sit", ARPHRD_SIT, "", false}, kClassifiedInterfaceTunnel},
      {"sit without a kind", {"", ARPHRD_SIT, "", false}, kClassifiedInterfaceTunnel},
      {"ipip", {"ipip", ARPHRD_TUNNEL, "", false}, kClassifiedInterfaceTunnel},
      {"gre", {"gre", ARPHRD_IPGRE, "", false}, kClassifiedInterfaceTunnel},
      {"gretap (Ethernet frames)", {"gretap", ARPHRD_ETHER, "", false}, kClassifiedInterfaceTunnel},
      {"ip6tnl", {"ip6tnl", ARPHRD_TUNNEL6, "", false}, kClassifiedInterfaceTunnel},
      {"ip6gre", {"ip6gre", ARPHRD_IP6GRE, "", false}, kClassifiedInterfaceTunnel},
      {"vxlan", {"vxlan", ARPHRD_ETHER, "", false}, kClassifiedInterfaceTunnel},
      {"switch port (DSA)", {"dsa", ARPHRD_ETHER, "", false}, kClassifiedInterfaceEthernet},
      {"loopback", {"", ARPHRD_LOOPBACK, "", false}, kClassifiedInterfaceNone},
      {"no hardware type, no kind", {"", ARPHRD_NONE, "", false}, kClassifiedInterfaceNone},
      {"InfiniBand", {"", ARPHRD_INFINIBAND, "", false}, kClassifiedInterfaceNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyLink(c.link), c.want);
  }
}

// ---- Wi-Fi name ----

TEST(SsidFromIesTest, Table) {
  struct Case {
    const char* name;
    Bytes ies;
    std::optional<std::string> want;
  };
  // The walk stops at the first SSID element, so broken or repeated elements after it do not
  // matter. An element before it that runs past the end makes the buffer unreadable. Names over 32
  // bytes are rejected, while an empty name is a hidden network and is returned.
  const Case cases[] = {
      {"SSID alone", Ssid("home"), "home"},
      {"SSID after other elements", Cat({{1, 2, 0x82, 0x84}, {3, 1, 6}, Ssid("home")}), "home"},
      {"SSID bytes are kept as they are", Ssid("caf\xc3\xa9 \x01"), "caf\xc3\xa9 \x01"},
      {"hidden network: empty SSID", Ssid(""), ""},
      {"the first SSID element counts", Cat({Ssid("one"), Ssid("two")}), "one"},
      {"bytes like an SSID inside another element are skipped", Cat({{221, 3, 0, 1, 'x'}, Ssid("ok")}), "ok"},
      {"longest SSID", Ssid(std::string(32, 'a')), std::string(32, 'a')},
      {"SSID longer than 32 bytes", Ssid(std::string(33, 'a')), std::nullopt},
      {"no SSID element", {1, 2, 0x82, 0x84}, std::nullopt},
      {"empty buffer", {}, std::nullopt},
      {"a lone id byte", {0}, std::nullopt},
      {"SSID running past the end", {0, 5, 'h', 'o', 'm', 'e'}, std::nullopt},
      {"element before the SSID running past it", Cat({{1, 200, 0x82}, Ssid("home")}), std::nullopt},
      {"broken bytes after the SSID do not matter", Cat({Ssid("home"), {7}}), "home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SsidFromIes(c.ies), c.want);
  }
}

// Deleter so each test message is freed with nlmsg_free when its unique_ptr goes out of scope.
struct MsgFree {
  void operator()(nl_msg* m) const { nlmsg_free(m); }
};
using Msg = std::unique_ptr<nl_msg, MsgFree>;

// An nl80211 message as the kernel sends it, with `fill` adding attributes.
template <typename Fill>
Msg Nl80211Message(std::uint8_t cmd, Fill fill) {
  // EXPECT rather than ASSERT, because this function returns a value. fill's ASSERTs sit in
  // lambdas that return void.
  Msg msg(nlmsg_alloc());
  // A generic netlink header with command cmd. The other header arguments are the same for every
  // test message.
  EXPECT_NE(genlmsg_put(msg.get(), 0, 1, 0x1c, 0, 0, cmd, 1), nullptr);
  // Every message names interface 3 before fill adds its attributes.
  EXPECT_EQ(nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, 3), 0);
  fill(msg.get());
  return msg;
}

// Members left empty are not put into the message. A status that is present is sent with whatever
// bytes it holds, so a wrong size can be tested.
struct Bss {
  std::optional<Bytes> status;  // NL80211_BSS_STATUS as sent (a u32 normally)
  std::optional<Bytes> ies;     // NL80211_BSS_INFORMATION_ELEMENTS
  std::optional<Bytes> beacon;  // NL80211_BSS_BEACON_IES
};

// Native byte order, the order netlink attributes carry integers in.
Bytes U32(std::uint32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// One scan-result message holding a single BSS nest with a fixed BSSID.
Msg ScanResult(const Bss& bss) {
  return Nl80211Message(NL80211_CMD_NEW_SCAN_RESULTS, [&](nl_msg* msg) {
    nlattr* nest = nla_nest_start(msg, NL80211_ATTR_BSS);
    ASSERT_NE(nest, nullptr);
    // Skips absent attributes. ASSERT is usable here because the lambda returns void.
    const auto put = [&](int type, const std::optional<Bytes>& b) {
      if (b) {
        ASSERT_EQ(nla_put(msg, type, static_cast<int>(b->size()), b->data()), 0);
      }
    };
    put(NL80211_BSS_BSSID, Bytes{2, 0, 0, 0, 0, 1});
    put(NL80211_BSS_STATUS, bss.status);
    put(NL80211_BSS_INFORMATION_ELEMENTS, bss.ies);
    put(NL80211_BSS_BEACON_IES, bss.beacon);
    // Closing the nest sets its length to cover the attributes put inside it.
    nla_nest_end(msg, nest);
  });
}

TEST(AssociatedSsidTest, ScanDump) {
  // The associated status as a four-byte attribute.
  const auto associated = U32(NL80211_BSS_STATUS_ASSOCIATED);
  struct Case {
    const char* name;
    std::vector<Bss> dump;
    bool want_associated;
    std::optional<std::string> want;
  };
  // Only ASSOCIATED and IBSS_JOINED count, and a two-byte status counts as none. The name comes
  // from the probe response's elements, falling back to the beacon's when empty. A zero-filled or
  // unreadable name leaves Associated true with no SSID. Among several associated entries, the
  // first with a name wins.
  const Case cases[] = {
      {"the associated BSS among others",
       {{std::nullopt, Ssid("neighbour"), std::nullopt},
        {associated, Ssid("home"), std::nullopt},
        {std::nullopt, Ssid("street"), std::nullopt}},
       true,
       "home"},
      {"authenticated is not associated", {{U32(NL80211_BSS_STATUS_AUTHENTICATED), Ssid("home"), {}}}, false, {}},
      {"an ad hoc network joined", {{U32(NL80211_BSS_STATUS_IBSS_JOINED), Ssid("adhoc"), {}}}, true, "adhoc"},
      {"no BSS at all", {}, false, {}},
      {"no BSS with a status", {{std::nullopt, Ssid("neighbour"), {}}}, false, {}},
      {"name only in the beacon's elements", {{associated, Ssid(""), Ssid("home")}}, true, "home"},
      {"probe response's elements first", {{associated, Ssid("probe"), Ssid("beacon")}}, true, "probe"},
      {"hidden network, zero-filled name", {{associated, Ssid(std::string(4, '\0')), {}}}, true, {}},
      {"malformed elements", {{associated, Bytes{0, 9, 'h'}, {}}}, true, {}},
      {"associated without elements", {{associated, {}, {}}}, true, {}},
      {"two associated (multi-link): the first named one",
       {{associated, Ssid(""), {}}, {associated, Ssid("one"), {}}, {associated, Ssid("two"), {}}},
       true,
       "one"},
      {"a status of the wrong size is no status", {{Bytes{1, 0}, Ssid("home"), {}}}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssociatedSsid got;
    // Each BSS arrives in its own message, as in a dump. The temporary message lives to the end of
    // the full expression, so the header stays valid during Add.
    for (const auto& bss : c.dump) got.Add(nlmsg_hdr(ScanResult(bss).get()));
    EXPECT_EQ(got.Associated(), c.want_associated);
    EXPECT_EQ(got.Ssid(), c.want);
  }
}

TEST(AssociatedSsidTest, MessageWithoutBssIsIgnored) {
  AssociatedSsid got;
  // A scan result with no BSS nest changes nothing.
  got.Add(nlmsg_hdr(Nl80211Message(NL80211_CMD_NEW_SCAN_RESULTS, [](nl_msg*) {}).get()));
  // An attribute that claims more bytes than the message holds.
  Msg broken = ScanResult({U32(NL80211_BSS_STATUS_ASSOCIATED), Ssid("home"), {}});
  nlmsghdr* h = nlmsg_hdr(broken.get());
  // The BSS nest follows the generic netlink header.
  auto* bss = nlmsg_find_attr(h, GENL_HDRLEN, NL80211_ATTR_BSS);
  ASSERT_NE(bss, nullptr);
  // Adding 64 to the nest's length makes it claim bytes past the message's end. Add must skip the
  // message rather than read them.
  bss->nla_len = static_cast<std::uint16_t>(bss->nla_len + 64);
  got.Add(h);
  // After both messages nothing is associated and no name is known.
  EXPECT_FALSE(got.Associated());
  EXPECT_EQ(got.Ssid(), std::nullopt);
}

TEST(SsidFromInterfaceReplyTest, Table) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> iftype;
    std::optional<std::string> ssid;
    std::optional<std::string> want;
  };
  // A name is expected only for station, P2P client and ad hoc interfaces, and only from an SSID
  // attribute of 1 to 32 bytes that is not all zeros. An access point's own name, or a reply
  // without a type, gives none.
  const Case cases[] = {
      {"station", NL80211_IFTYPE_STATION, "home", "home"},
      {"P2P client", NL80211_IFTYPE_P2P_CLIENT, "direct", "direct"},
      {"ad hoc", NL80211_IFTYPE_ADHOC, "adhoc", "adhoc"},
      {"an access point's own name", NL80211_IFTYPE_AP, "myap", std::nullopt},
      {"station not connected", NL80211_IFTYPE_STATION, std::nullopt, std::nullopt},
      {"empty name", NL80211_IFTYPE_STATION, "", std::nullopt},
      {"zero-filled name", NL80211_IFTYPE_STATION, std::string(3, '\0'), std::nullopt},
      {"no interface type", std::nullopt, "home", std::nullopt},
      {"name longer than 32 bytes", NL80211_IFTYPE_STATION, std::string(33, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Msg msg = Nl80211Message(NL80211_CMD_NEW_INTERFACE, [&](nl_msg* m) {
      // Every case has an interface name, so only the type and the SSID vary.
      ASSERT_EQ(nla_put_string(m, NL80211_ATTR_IFNAME, "wlan0"), 0);
      if (c.iftype) {
        ASSERT_EQ(nla_put_u32(m, NL80211_ATTR_IFTYPE, *c.iftype), 0);
      }
      if (c.ssid) {
        ASSERT_EQ(nla_put(m, NL80211_ATTR_SSID, static_cast<int>(c.ssid->size()), c.ssid->data()), 0);
      }
    });
    EXPECT_EQ(SsidFromInterfaceReply(nlmsg_hdr(msg.get())), c.want);
  }
}

// ---- Links ----

// An RTM_NEWLINK message: the link's header, then what `fill` adds.
template <class Fill>
Msg LinkMessage(unsigned short arphrd, unsigned flags, Fill fill) {
  // An ifinfomsg with the given hardware type and flags and index 7. fill then appends attributes
  // after it.
  Msg msg(nlmsg_alloc_simple(RTM_NEWLINK, 0));
  ifinfomsg ifi{};
  ifi.ifi_type = arphrd;
  ifi.ifi_index = 7;
  ifi.ifi_flags = flags;
  // nlmsg_append pads to NLMSG_ALIGNTO, so the attributes start aligned.
  EXPECT_EQ(nlmsg_append(msg.get(), &ifi, sizeof ifi, NLMSG_ALIGNTO), 0);
  fill(msg.get());
  return msg;
}

TEST(LinkFromReplyTest, LinksAsTheInterfaceListReportsThem) {
  const Bytes mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const auto ether = LinkMessage(ARPHRD_ETHER, IFF_UP | IFF_BROADCAST, [&](nl_msg* m) {
    ASSERT_EQ(nla_put_string(m, IFLA_IFNAME, "eth0"), 0);
    ASSERT_EQ(nla_put_u32(m, IFLA_MTU, 1500), 0);
    ASSERT_EQ(nla_put(m, IFLA_ADDRESS, static_cast<int>(mac.size()), mac.data()), 0);
  });
  const auto link = LinkFromReply(nlmsg_hdr(ether.get()));
  ASSERT_TRUE(link.has_value());
  const auto info = InterfaceFromLink(*link);
  EXPECT_EQ(info.name, "eth0");
  EXPECT_EQ(info.index, 7);
  EXPECT_EQ(info.mtu, 1500);
  EXPECT_EQ(info.hardware_addr, mac);
  // Only IFF_UP and IFF_BROADCAST were set, and the booleans reflect exactly those.
  EXPECT_TRUE(info.up && info.broadcast);
  EXPECT_FALSE(info.loopback || info.running);

  // A GRE tunnel reports its IPv4 end point as its address, and here no
  // IFLA_INFO_DATA beside its kind (libnl's link parser handed that on as
  // a null attribute and crashed).
  const Bytes endpoint{10, 0, 0, 1};
  const auto gre = LinkMessage(ARPHRD_IPGRE, IFF_UP | IFF_POINTOPOINT, [&](nl_msg* m) {
    ASSERT_EQ(nla_put_string(m, IFLA_IFNAME, "gre1"), 0);
    ASSERT_EQ(nla_put(m, IFLA_ADDRESS, static_cast<int>(endpoint.size()), endpoint.data()), 0);
    // The link-info nest holds the kind and an XSTATS attribute, with no IFLA_INFO_DATA.
    nlattr* linkinfo = nla_nest_start(m, IFLA_LINKINFO);
    ASSERT_NE(linkinfo, nullptr);
    ASSERT_EQ(nla_put_string(m, IFLA_INFO_KIND, "gre"), 0);
    ASSERT_EQ(nla_put_u32(m, IFLA_INFO_XSTATS, 0), 0);
    nla_nest_end(m, linkinfo);
  });
  const auto tunnel = LinkFromReply(nlmsg_hdr(gre.get()));
  ASSERT_TRUE(tunnel.has_value());
  EXPECT_EQ(tunnel->kind, "gre");
  const auto tinfo = InterfaceFromLink(*tunnel);
  EXPECT_EQ(tinfo.name, "gre1");
  // The tunnel's four-byte end point is not taken as a hardware address.
  EXPECT_TRUE(tinfo.hardware_addr.empty());
  // IFF_POINTOPOINT shows up as point_to_point.
  EXPECT_TRUE(tinfo.point_to_point);

  // What does not parse is no link.
  const auto short_mtu = LinkMessage(ARPHRD_ETHER, 0, [](nl_msg* m) {
    ASSERT_EQ(nla_put_string(m, IFLA_IFNAME, "eth1"), 0);
    // A two-byte MTU where a u32 belongs makes the whole link unreadable.
    const std::uint16_t two = 1500;
    ASSERT_EQ(nla_put(m, IFLA_MTU, sizeof two, &two), 0);
  });
  EXPECT_EQ(LinkFromReply(nlmsg_hdr(short_mtu.get())), std::nullopt);
  // A link without IFLA_IFNAME is rejected as well.
  const auto unnamed = LinkMessage(ARPHRD_ETHER, 0, [](nl_msg* m) { ASSERT_EQ(nla_put_u32(m, IFLA_MTU, 1500), 0); });
  EXPECT_EQ(LinkFromReply(nlmsg_hdr(unnamed.get())), std::nullopt);
}

// ---- Default routes ----

// An IPv4 unicast default route of the main table, its attributes still to
// come.
Msg DefaultRouteMessage() {
  Msg msg(nlmsg_alloc_simple(RTM_NEWROUTE, 0));
  rtmsg rtm{};
  rtm.rtm_family = AF_INET;
  rtm.rtm_table = RT_TABLE_MAIN;
  rtm.rtm_type = RTN_UNICAST;
  EXPECT_EQ(nlmsg_append(msg.get(), &rtm, sizeof rtm, NLMSG_ALIGNTO), 0);
  return msg;
}

// An IPv4 default route of the main table whose RTA_MULTIPATH holds the
// given next hops, each as raw bytes.
Msg MultipathRoute(const std::vector<Bytes>& hops) {
  // All hops go back to back into one RTA_MULTIPATH attribute.
  Msg msg = DefaultRouteMessage();
  Bytes all;
  for (const auto& h : hops) all.insert(all.end(), h.begin(), h.end());
  EXPECT_EQ(nla_put(msg.get(), RTA_MULTIPATH, static_cast<int>(all.size()), all.data()), 0);
  return msg;
}

// A next hop through `ifindex` with a gateway attribute: rtnh_len 16.
Bytes Hop(std::uint8_t ifindex, std::array<std::uint8_t, 4> gateway) {
  // An rtnexthop comes first: rtnh_len 16 in two bytes as a little-endian host lays it out, the
  // flags byte, the hops byte, and ifindex in the low byte of four. An 8-byte rtattr follows:
  // length 8, type RTA_GATEWAY, then the four address bytes.
  return Bytes{16, 0, 0, 0, ifindex, 0, 0, 0, 8, 0, RTA_GATEWAY, 0, gateway[0], gateway[1], gateway[2], gateway[3]};
}

TEST(AsDefaultRouteTest, MultipathNextHops) {
  // With two live hops, the first one gives the route's interface and router.
  const auto sound = AsDefaultRoute(nlmsg_hdr(MultipathRoute({Hop(4, {10, 0, 0, 1}), Hop(5, {10, 0, 0, 2})}).get()), AF_INET);
  ASSERT_TRUE(sound.has_value());
  EXPECT_TRUE(sound->unicast);
  EXPECT_EQ(sound->ifindex, 4);
  EXPECT_EQ(sound->router, "10.0.0.1");

  // A next hop whose length is zero never advanced libnl's parser, which
  // went on allocating until memory ran out; it and anything shorter than
  // a next hop's header make the route unreadable.
  const Bytes zero{0, 0, 0, 0, 4, 0, 0, 0};
  const Bytes short_len{4, 0, 0, 0, 4, 0, 0, 0};
  for (const auto& bad : {zero, short_len}) {
    // The whole route is rejected, not only the bad hop.
    EXPECT_EQ(AsDefaultRoute(nlmsg_hdr(MultipathRoute({Hop(4, {10, 0, 0, 1}), bad}).get()), AF_INET), std::nullopt);
  }
}

// An IPv4 default route of the main table through interface 3 with an
// RTA_VIA of the given bytes (an address family, then the address).
Msg ViaRoute(const Bytes& via) {
  // An rtvia: the address family in two bytes, then the address.
  Msg msg = DefaultRouteMessage();
  EXPECT_EQ(nla_put_u32(msg.get(), RTA_OIF, 3), 0);
  EXPECT_EQ(nla_put(msg.get(), RTA_VIA, static_cast<int>(via.size()), via.data()), 0);
  return msg;
}

TEST(AsDefaultRouteTest, RouterThroughVia) {
  // An IPv4 route through an IPv6 router names it in RTA_VIA.
  Bytes v6{AF_INET6, 0, 0xfe, 0x80};
  v6.resize(18);
  v6[17] = 1;
  struct Case {
    const char* name;
    Bytes via;
    std::optional<std::string> router;
  };
  const Case cases[] = {
      {"IPv6 router", v6, "fe80::1"},
      {"IPv4 router", {AF_INET, 0, 10, 0, 0, 9}, "10.0.0.9"},
      // Shorter than its family field: libnl's parser copied a negative
      // size here.
      {"empty", {}, std::nullopt},
      {"half a family", {AF_INET6}, std::nullopt},
      {"family only", {AF_INET6, 0}, std::nullopt},
      {"address of no known length", {AF_INET, 0, 10, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto route = AsDefaultRoute(nlmsg_hdr(ViaRoute(c.via).get()), AF_INET);
    // A malformed RTA_VIA drops only the router; the route and its interface are still returned.
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->ifindex, 3);
    EXPECT_EQ(route->router, c.router);
  }
}

// ---- The answer to a route lookup ----

// An answer to a lookup: a route message of `family` and `type`, then what
// `fill` adds.
template <class Fill>
Msg LookupRoute(unsigned char family, unsigned char type, Fill fill) {
  // A host route, prefix 32 or 128, in the main table and flagged RTM_F_CLONED, as a lookup answer
  // carries.
  Msg msg(nlmsg_alloc_simple(RTM_NEWROUTE, 0));
  rtmsg rtm{};
  rtm.rtm_family = family;
  rtm.rtm_dst_len = family == AF_INET ? 32 : 128;
  rtm.rtm_table = RT_TABLE_MAIN;
  rtm.rtm_type = type;
  rtm.rtm_flags = RTM_F_CLONED;
  EXPECT_EQ(nlmsg_append(msg.get(), &rtm, sizeof rtm, NLMSG_ALIGNTO), 0);
  fill(msg.get());
  return msg;
}

// The kernel's refusal of a lookup: an error report of `payload_len` bytes.
Msg LookupError(int error, std::size_t payload_len = sizeof(nlmsgerr)) {
  // An NLMSG_ERROR whose payload is an nlmsgerr. A smaller payload_len cuts the report off.
  Msg msg(nlmsg_alloc_simple(NLMSG_ERROR, 0));
  nlmsgerr e{};
  e.error = error;
  EXPECT_EQ(nlmsg_append(msg.get(), &e, static_cast<int>(payload_len), NLMSG_ALIGNTO), 0);
  return msg;
}

TEST(ReadLookupReplyTest, Answers) {
  using A = LookupAnswer;
  const std::array<std::uint8_t, 4> gw4{10, 0, 0, 1};
  const std::array<std::uint8_t, 16> gw6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // oif(n) makes a fill that adds only RTA_OIF n.
  const auto oif = [](int ifindex) { return [ifindex](nl_msg* m) { ASSERT_EQ(nla_put_u32(m, RTA_OIF, ifindex), 0); }; };
  const auto none = [](nl_msg*) {};
  struct Case {
    const char* name;
    // Msg is move-only, so the case array is not const and the loop takes plain references.
    Msg msg;
    int family;
    A::Verdict verdict;
    int ifindex = 0;
    std::optional<std::string> router = std::nullopt;
  };
  // kRoute needs an outgoing interface, with or without a router. Unreachable, prohibit and
  // blackhole answers, ENETUNREACH, EHOSTUNREACH and EACCES mean no route. Missing interfaces,
  // local answers, another family, EINVAL, an acknowledgement, a cut-short report, a link message
  // and an unparsable RTA_OIF are unusable.
  Case cases[] = {
      {"through a router",
       LookupRoute(AF_INET, RTN_UNICAST,
                   [&](nl_msg* m) {
                     ASSERT_EQ(nla_put_u32(m, RTA_OIF, 4), 0);
                     ASSERT_EQ(nla_put(m, RTA_GATEWAY, 4, gw4.data()), 0);
                   }),
       AF_INET, A::kRoute, 4, "10.0.0.1"},
      {"IPv6 through a link-local router",
       LookupRoute(AF_INET6, RTN_UNICAST,
                   [&](nl_msg* m) {
                     ASSERT_EQ(nla_put_u32(m, RTA_OIF, 6), 0);
                     ASSERT_EQ(nla_put(m, RTA_GATEWAY, 16, gw6.data()), 0);
                   }),
       AF_INET6, A::kRoute, 6, "fe80::1"},
      {"straight onto a point-to-point link", LookupRoute(AF_INET, RTN_UNICAST, oif(9)), AF_INET, A::kRoute, 9},
      {"a router but no interface",
       LookupRoute(AF_INET, RTN_UNICAST, [&](nl_msg* m) { ASSERT_EQ(nla_put(m, RTA_GATEWAY, 4, gw4.data()), 0); }),
       AF_INET, A::kUnusable},
      {"no next hop at all", LookupRoute(AF_INET, RTN_UNICAST, none), AF_INET, A::kUnusable},
      {"the address is local", LookupRoute(AF_INET, RTN_LOCAL, oif(1)), AF_INET, A::kUnusable},
      {"another family", LookupRoute(AF_INET6, RTN_UNICAST, oif(9)), AF_INET, A::kUnusable},
      {"unreachable route", LookupRoute(AF_INET6, RTN_UNREACHABLE, oif(1)), AF_INET6, A::kNoRoute},
      {"prohibit route", LookupRoute(AF_INET6, RTN_PROHIBIT, oif(1)), AF_INET6, A::kNoRoute},
      {"blackhole route", LookupRoute(AF_INET, RTN_BLACKHOLE, none), AF_INET, A::kNoRoute},
      {"network unreachable", LookupError(-ENETUNREACH), AF_INET, A::kNoRoute},
      {"no route to host", LookupError(-EHOSTUNREACH), AF_INET6, A::kNoRoute},
      {"permission denied", LookupError(-EACCES), AF_INET6, A::kNoRoute},
      // A blackhole's answer, and a request the kernel did not understand.
      {"invalid argument", LookupError(-EINVAL), AF_INET, A::kUnusable},
      {"an acknowledgement", LookupError(0), AF_INET, A::kUnusable},
      {"an error report cut short", LookupError(-ENETUNREACH, 2), AF_INET, A::kUnusable},
      {"a link message",
       LinkMessage(ARPHRD_ETHER, 0, [](nl_msg* m) { ASSERT_EQ(nla_put_string(m, IFLA_IFNAME, "eth0"), 0); }), AF_INET,
       A::kUnusable},
      {"an interface index that does not parse",
       LookupRoute(AF_INET, RTN_UNICAST,
                   [](nl_msg* m) {
                     const std::uint16_t two = 4;
                     ASSERT_EQ(nla_put(m, RTA_OIF, sizeof two, &two), 0);
                   }),
       AF_INET, A::kUnusable},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadLookupReply(nlmsg_hdr(c.msg.get()), c.family);
    EXPECT_EQ(got.verdict, c.verdict);
    // Whenever the verdict is not kRoute, the expected interface is 0 and the router empty.
    EXPECT_EQ(got.ifindex, c.ifindex);
    EXPECT_EQ(got.router, c.router);
  }
}

TEST(ReadLookupReplyTest, FirstLiveNextHopAndShortMessages) {
  // A next hop the kernel no longer uses is passed over.
  Bytes dead = Hop(4, {10, 0, 0, 1});
  // rtnh_flags is the third byte of a next hop.
  dead[2] = RTNH_F_DEAD;
  const auto multipath = LookupRoute(AF_INET, RTN_UNICAST, [&](nl_msg* m) {
    const Bytes all = Cat({dead, Hop(5, {10, 0, 0, 2})});
    ASSERT_EQ(nla_put(m, RTA_MULTIPATH, static_cast<int>(all.size()), all.data()), 0);
  });
  const auto got = ReadLookupReply(nlmsg_hdr(multipath.get()), AF_INET);
  EXPECT_EQ(got.verdict, LookupAnswer::kRoute);
  EXPECT_EQ(got.ifindex, 5);
  // The second hop, the first one not marked dead, supplies both the interface and the router.
  EXPECT_EQ(got.router, "10.0.0.2");

  // A route message too short for its own header.
  Msg cut(nlmsg_alloc_simple(RTM_NEWROUTE, 0));
  // Four bytes is less than an rtmsg, so no route header can be read.
  std::array<std::uint8_t, 4> half{AF_INET, 32, 0, 0};
  ASSERT_EQ(nlmsg_append(cut.get(), half.data(), half.size(), NLMSG_ALIGNTO), 0);
  EXPECT_EQ(ReadLookupReply(nlmsg_hdr(cut.get()), AF_INET).verdict, LookupAnswer::kUnusable);
}

// ---- Counting notifications ----

// Datagrams built a message at a time, as the kernel lays them out.
class Datagram {
 public:
  // The length field is header plus payload before padding, as NLMSG_LENGTH gives it.
  Datagram& Add(std::uint16_t type, const std::vector<std::byte>& payload = {}) {
    return AddRaw(type, static_cast<std::uint32_t>(NLMSG_LENGTH(payload.size())), payload);
  }
  // With the length field set apart from the bytes that follow.
  Datagram& AddRaw(std::uint16_t type, std::uint32_t len, const std::vector<std::byte>& payload) {
    nlmsghdr h{};
    h.nlmsg_len = len;
    h.nlmsg_type = type;
    const std::size_t at = bytes_.size();
    bytes_.resize(at + sizeof h);
    std::memcpy(bytes_.data() + at, &h, sizeof h);
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    // Pads after each message so the next header starts aligned. The padding lies outside the
    // length field.
    bytes_.resize(NLMSG_ALIGN(bytes_.size()));
    return *this;
  }
  // An NLMSG_ERROR carrying an nlmsgerr with the given error; 0 makes it an acknowledgement.
  Datagram& Error(int error) {
    nlmsgerr e{};
    e.error = error;
    std::vector<std::byte> payload(sizeof e);
    std::memcpy(payload.data(), &e, sizeof e);
    return Add(NLMSG_ERROR, payload);
  }
  // Appends n filler bytes that belong to no message.
  Datagram& Junk(std::size_t n) {
    bytes_.resize(bytes_.size() + n, std::byte{0x5a});
    return *this;
  }
  // Drops the last n bytes, to remove padding or part of a payload. n must not exceed what has
  // been added.
  Datagram& Cut(std::size_t n) {
    bytes_.resize(bytes_.size() - n);
    return *this;
  }
  const std::vector<std::byte>& Bytes() const { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
};

TEST(CountNetlinkChangesTest, Table) {
  // Payload of a zeroed ifinfomsg and 20 more zero bytes.
  const std::vector<std::byte> link(sizeof(ifinfomsg) + 20);
  const std::vector<std::byte> odd(5);  // a length that needs padding
  struct Case {
    const char* name;
    Datagram datagram;
    int want;
  };
  // Notifications, error reports and overruns count one each, while no-op, done and an
  // acknowledgement count none. A 5-byte payload gives length 21, padded to 24, and Cut(3) leaves
  // exactly 21, still counted. Bytes that cannot be read as a full message count once and end the
  // walk: a cut payload, 7 stray bytes, or a length of 4, after which the next message is not
  // reached.
  const Case cases[] = {
      {"empty", Datagram(), 0},
      {"one notification", Datagram().Add(RTM_NEWLINK, link), 1},
      {"several notifications in one datagram",
       Datagram().Add(RTM_NEWLINK, link).Add(RTM_NEWADDR, link).Add(RTM_DELROUTE, link), 3},
      {"no-op and done tell of nothing", Datagram().Add(NLMSG_NOOP).Add(NLMSG_DONE), 0},
      {"an acknowledgement tells of nothing", Datagram().Error(0), 0},
      {"an error report", Datagram().Error(-ENOBUFS), 1},
      {"an overrun", Datagram().Add(NLMSG_OVERRUN), 1},
      {"notifications around an error", Datagram().Add(RTM_NEWROUTE, link).Error(-EIO).Add(RTM_NEWROUTE, link), 3},
      {"last message without its padding", Datagram().Add(RTM_NEWLINK, link).Add(RTM_NEWADDR, odd).Cut(3), 2},
      {"last message cut short", Datagram().Add(RTM_NEWLINK, link).Add(RTM_NEWLINK, link).Cut(8), 2},
      {"a few bytes after the last message", Datagram().Add(RTM_NEWLINK, link).Junk(7), 2},
      {"length below a header's stops the walk", Datagram().AddRaw(RTM_NEWLINK, 4, link).Add(RTM_NEWLINK, link), 1},
      {"error report without its error", Datagram().AddRaw(NLMSG_ERROR, NLMSG_HDRLEN, {}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountNetlinkChanges(c.datagram.Bytes()), c.want);
  }
}

}  // namespace
}  // namespace pulsevane::platform::linuxnet
