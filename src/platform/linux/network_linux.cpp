// The network platform layer on Linux: the default route and the links from
// rtnetlink (libnl's sockets and attribute parsers; the replies are read by
// our own code), the kind of a link also from sysfs, the Wi-Fi network's
// name from nl80211 (libnl-genl). The watcher is in
// netlink_watcher.cpp.
//
// Every call opens netlink sockets of its own and closes them before it
// returns, so calls from any number of threads share nothing. A reply that
// does not come within kReplyTimeoutSeconds counts as a failure.
//
// The default route is the route the kernel would use for traffic to a
// public address: a route lookup (RTM_GETROUTE for one address, which sends
// nothing) follows policy routing, so a WireGuard full tunnel whose default
// route sits in a table of its own behind an ip rule is seen as the way out.
// When the lookup gives no answer that can be read, the main table's
// default route (from a dump of the routing table) decides.

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/network_classify.h"
#include "platform/linux/nl80211_ssid.h"
#include "platform/linux/rtnl_replies.h"
#include "platform/network.h"
#include "utils/unique_fd.h"

namespace pulsevane::platform {

namespace {

using linuxnet::AsDefaultRoute;
using linuxnet::DefaultRoute;
using linuxnet::LinkInfo;

constexpr int kReplyTimeoutSeconds = 5;
// A link name's longest length (IFNAMSIZ less the terminating zero).
constexpr std::size_t kMaxLinkName = 15;

struct SocketFree {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
using Socket = std::unique_ptr<nl_sock, SocketFree>;
struct MsgFree {
  void operator()(nl_msg* m) const { nlmsg_free(m); }
};
using Message = std::unique_ptr<nl_msg, MsgFree>;
struct CallbacksPut {
  void operator()(nl_cb* c) const { nl_cb_put(c); }
};
using Callbacks = std::unique_ptr<nl_cb, CallbacksPut>;

// A connected netlink socket of `protocol` whose receives end after
// kReplyTimeoutSeconds at most; none when one cannot be made.
Socket Connect(int protocol) {
  Socket s(nl_socket_alloc());
  if (!s || nl_connect(s.get(), protocol) != 0) return {};
  const timeval limit{kReplyTimeoutSeconds, 0};
  if (::setsockopt(nl_socket_get_fd(s.get()), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return {};
  // Replies larger than the first buffer (a link with many attributes) are
  // read whole.
  nl_socket_enable_msg_peek(s.get());
  return s;
}

// Sends `msg` (a dump request when `dump`) and hands each message of the
// reply to `on_message`: every message up to the dump's end, or the one
// message answering a plain request. 0 when the whole reply came, else a
// negative libnl error (the kernel's refusal, a dump interrupted by a
// change, no reply in time). The socket must not ask for acknowledgements.
int Exchange(nl_sock* sock, nl_msg* msg, bool dump, const std::function<void(nlmsghdr*)>& on_message) {
  struct State {
    const std::function<void(nlmsghdr*)>* on_message;
    bool dump;
    bool done = false;
  } state{&on_message, dump};
  Callbacks cb(nl_cb_alloc(NL_CB_DEFAULT));
  if (!cb) return -NLE_NOMEM;
  nl_cb_set(
      cb.get(), NL_CB_VALID, NL_CB_CUSTOM,
      [](nl_msg* m, void* arg) -> int {
        auto* st = static_cast<State*>(arg);
        (*st->on_message)(nlmsg_hdr(m));
        if (st->dump) return NL_OK;
        st->done = true;
        return NL_STOP;
      },
      &state);
  nl_cb_set(
      cb.get(), NL_CB_FINISH, NL_CB_CUSTOM,
      [](nl_msg*, void* arg) -> int {
        static_cast<State*>(arg)->done = true;
        return NL_STOP;
      },
      &state);
  if (const int sent = nl_send_auto(sock, msg); sent < 0) return sent;
  // nl_recvmsgs returns at the reply's end, on a refusal or on a receive
  // timeout; the rounds only bound a reply that ends without saying so.
  for (int round = 0; round < 16 && !state.done; ++round) {
    if (const int r = nl_recvmsgs(sock, cb.get()); r < 0) return r;
  }
  return state.done ? 0 : -NLE_AGAIN;
}

// ---- Links ----

// The link with that index (when `name` is empty) or that name (or
// alternative name); none when there is none or the kernel gave no answer.
int RequestLink(nl_sock* sock, int index, const std::string& name, std::optional<LinkInfo>& link) {
  Message msg(nlmsg_alloc_simple(RTM_GETLINK, 0));
  if (!msg) return -NLE_NOMEM;
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  if (int r = nlmsg_append(msg.get(), &ifi, sizeof ifi, NLMSG_ALIGNTO); r < 0) return r;
  if (!name.empty()) {
    if (int r = nla_put_string(msg.get(), IFLA_IFNAME, name.c_str()); r < 0) return r;
  }
  return Exchange(sock, msg.get(), false, [&](nlmsghdr* h) {
    if (auto info = linuxnet::LinkFromReply(h)) link = std::move(info);
  });
}

std::optional<LinkInfo> GetLink(nl_sock* sock, int index, const std::string& name) {
  std::optional<LinkInfo> link;
  if (RequestLink(sock, index, name, link) < 0) return std::nullopt;
  return link;
}

// What sysfs says of the link, when its entry is that link: sysfs shows the
// devices of the network namespace it was mounted in, which need not be
// this process's, so the entry's ifindex must match.
struct SysfsFacts {
  std::string devtype;
  bool has_phy80211 = false;
};
SysfsFacts ReadSysfs(const LinkInfo& link) {
  // Names from the kernel never hold a slash or are a dot or two; checked
  // all the same, since they make a path.
  if (link.name.empty() || link.name.find('/') != std::string::npos || link.name == "." || link.name == "..") {
    return {};
  }
  const std::string dir = "/sys/class/net/" + link.name;
  std::ifstream uevent(dir + "/uevent");
  SysfsFacts facts;
  std::optional<int> index;
  for (std::string line; std::getline(uevent, line);) {
    if (line.starts_with("DEVTYPE=")) {
      facts.devtype = line.substr(8);
    } else if (line.starts_with("IFINDEX=")) {
      int value = 0;
      const char* end = line.data() + line.size();
      if (std::from_chars(line.data() + 8, end, value).ptr != end) return {};
      index = value;
    }
  }
  if (index != link.index) return {};
  facts.has_phy80211 = ::access((dir + "/phy80211").c_str(), F_OK) == 0;
  return facts;
}

}  // namespace

// The replies' parsers, declared in rtnl_replies.h.
namespace linuxnet {

std::optional<LinkInfo> LinkFromReply(nlmsghdr* h) {
  if (h->nlmsg_type != RTM_NEWLINK) return std::nullopt;
  static constexpr auto kPolicy = [] {
    std::array<nla_policy, IFLA_MAX + 1> p{};
    p[IFLA_IFNAME].type = NLA_STRING;
    p[IFLA_LINKINFO].type = NLA_NESTED;
    p[IFLA_MTU].type = NLA_U32;
    return p;
  }();
  static constexpr auto kInfoPolicy = [] {
    std::array<nla_policy, IFLA_INFO_MAX + 1> p{};
    p[IFLA_INFO_KIND].type = NLA_STRING;
    return p;
  }();
  std::array<nlattr*, IFLA_MAX + 1> tb{};
  if (nlmsg_parse(h, sizeof(ifinfomsg), tb.data(), IFLA_MAX, kPolicy.data()) < 0) return std::nullopt;
  if (tb[IFLA_IFNAME] == nullptr) return std::nullopt;
  const auto* got = static_cast<const ifinfomsg*>(nlmsg_data(h));
  LinkInfo info;
  info.index = got->ifi_index;
  info.arphrd = got->ifi_type;
  info.flags = got->ifi_flags;
  info.name = nla_get_string(tb[IFLA_IFNAME]);
  if (tb[IFLA_MTU] != nullptr) info.mtu = nla_get_u32(tb[IFLA_MTU]);
  if (const nlattr* a = tb[IFLA_ADDRESS]; a != nullptr) {
    const auto* bytes = static_cast<const std::uint8_t*>(nla_data(a));
    info.address.assign(bytes, bytes + nla_len(a));
  }
  if (tb[IFLA_LINKINFO] != nullptr) {
    std::array<nlattr*, IFLA_INFO_MAX + 1> li{};
    if (nla_parse_nested(li.data(), IFLA_INFO_MAX, tb[IFLA_LINKINFO], kInfoPolicy.data()) < 0) return std::nullopt;
    if (li[IFLA_INFO_KIND] != nullptr) info.kind = nla_get_string(li[IFLA_INFO_KIND]);
  }
  return info;
}

utils::Result<std::optional<LinkInfo>> LinkByName(std::string_view name) {
  Socket sock = Connect(NETLINK_ROUTE);
  if (!sock) return utils::Fail("netlink: cannot open a route socket");
  nl_socket_disable_auto_ack(sock.get());
  std::optional<LinkInfo> link;
  if (const int r = RequestLink(sock.get(), 0, std::string(name), link); r < 0) {
    if (r == -NLE_NODEV || r == -NLE_OBJ_NOTFOUND) return std::optional<LinkInfo>();
    return utils::Fail(std::string("route ip+net: ") + nl_geterror(r));
  }
  return link;
}

namespace {

// ---- Routes ----

std::optional<std::string> BinaryAddressText(const void* data, std::size_t len) {
  const int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : AF_UNSPEC;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (family == AF_UNSPEC || ::inet_ntop(family, data, text.data(), text.size()) == nullptr) return std::nullopt;
  return std::string(text.data());
}

// A next hop's router: its gateway or, for an IPv4 route through an IPv6
// router, the address of RTA_VIA (an address family, then the address).
std::optional<std::string> HopRouter(const nlattr* gateway, const nlattr* via) {
  std::optional<std::string> router;
  if (gateway != nullptr) router = BinaryAddressText(nla_data(gateway), static_cast<std::size_t>(nla_len(gateway)));
  constexpr std::size_t kViaFamily = sizeof(__kernel_sa_family_t);
  if (!router && via != nullptr && static_cast<std::size_t>(nla_len(via)) >= kViaFamily) {
    router = BinaryAddressText(static_cast<const char*>(nla_data(via)) + kViaFamily,
                               static_cast<std::size_t>(nla_len(via)) - kViaFamily);
  }
  return router;
}

constexpr auto kRoutePolicy = [] {
  std::array<nla_policy, RTA_MAX + 1> p{};
  p[RTA_TABLE].type = NLA_U32;
  p[RTA_PRIORITY].type = NLA_U32;
  p[RTA_OIF].type = NLA_U32;
  return p;
}();

// The next hop the kernel uses of a route that forwards.
struct Hop {
  int ifindex = 0;
  std::optional<std::string> router;
};

// Of the route whose attributes are `tb`: the first live next hop of
// RTA_MULTIPATH when it has any (a route with one that is not sound is not
// read at all), otherwise the one of the route's own attributes; none when
// no next hop is live or there is none.
std::optional<Hop> UsedHop(const std::array<nlattr*, RTA_MAX + 1>& tb, const rtmsg& rtm) {
  bool multipath = false;
  std::optional<Hop> live;
  if (const nlattr* mp = tb[RTA_MULTIPATH]; mp != nullptr) {
    const char* at = static_cast<const char*>(nla_data(mp));
    std::size_t left = static_cast<std::size_t>(nla_len(mp));
    while (left >= sizeof(rtnexthop)) {
      rtnexthop hop{};
      std::memcpy(&hop, at, sizeof(hop));
      if (hop.rtnh_len < sizeof(rtnexthop)) return std::nullopt;
      if (hop.rtnh_len > left) break;
      multipath = true;
      std::array<nlattr*, RTA_MAX + 1> ntb{};
      if (hop.rtnh_len > sizeof(rtnexthop)) {
        // nla_parse takes a mutable head but only reads it.
        auto* attrs = reinterpret_cast<nlattr*>(const_cast<char*>(at) + RTNH_ALIGN(sizeof(rtnexthop)));
        const int attrs_len = static_cast<int>(hop.rtnh_len) - static_cast<int>(RTNH_ALIGN(sizeof(rtnexthop)));
        if (nla_parse(ntb.data(), RTA_MAX, attrs, attrs_len, kRoutePolicy.data()) < 0) return std::nullopt;
      }
      if (!live && (hop.rtnh_flags & RTNH_F_DEAD) == 0) {
        live = Hop{hop.rtnh_ifindex, HopRouter(ntb[RTA_GATEWAY], ntb[RTA_VIA])};
      }
      const std::size_t step = std::min<std::size_t>(RTNH_ALIGN(hop.rtnh_len), left);
      at += step;
      left -= step;
    }
  }
  if (live || multipath) return live;  // none: every next hop is dead
  if (tb[RTA_OIF] == nullptr && tb[RTA_GATEWAY] == nullptr && tb[RTA_VIA] == nullptr) return std::nullopt;
  if ((rtm.rtm_flags & RTNH_F_DEAD) != 0) return std::nullopt;
  Hop own;
  if (tb[RTA_OIF] != nullptr) own.ifindex = static_cast<int>(nla_get_u32(tb[RTA_OIF]));
  own.router = HopRouter(tb[RTA_GATEWAY], tb[RTA_VIA]);
  return own;
}

}  // namespace

// The route is read here rather than by libnl's route object parser, which
// trusts the lengths of next hops and RTA_VIA (a short one makes it loop or
// copy a negative size); what is not sound is not read.
std::optional<DefaultRoute> AsDefaultRoute(nlmsghdr* h, int family) {
  if (h->nlmsg_type != RTM_NEWROUTE || !nlmsg_valid_hdr(h, sizeof(rtmsg))) return std::nullopt;
  std::array<nlattr*, RTA_MAX + 1> tb{};
  if (nlmsg_parse(h, sizeof(rtmsg), tb.data(), RTA_MAX, kRoutePolicy.data()) < 0) return std::nullopt;
  const auto* rtm = static_cast<const rtmsg*>(nlmsg_data(h));
  const std::uint32_t table = tb[RTA_TABLE] != nullptr ? nla_get_u32(tb[RTA_TABLE]) : rtm->rtm_table;
  if (rtm->rtm_family != family || table != RT_TABLE_MAIN) return std::nullopt;
  if ((rtm->rtm_flags & RTM_F_CLONED) != 0 || rtm->rtm_tos != 0) return std::nullopt;
  if (rtm->rtm_dst_len != 0 || rtm->rtm_src_len != 0) return std::nullopt;
  DefaultRoute out;
  if (tb[RTA_PRIORITY] != nullptr) out.priority = nla_get_u32(tb[RTA_PRIORITY]);
  switch (rtm->rtm_type) {
    case RTN_UNICAST:
      out.unicast = true;
      break;
    case RTN_UNREACHABLE:
    case RTN_BLACKHOLE:
    case RTN_PROHIBIT:
    case RTN_THROW:
      return out;
    default:
      return std::nullopt;
  }
  auto hop = UsedHop(tb, *rtm);
  if (!hop) return std::nullopt;
  out.ifindex = hop->ifindex;
  out.router = std::move(hop->router);
  return out;
}

LookupAnswer ReadLookupReply(nlmsghdr* h, int family) {
  LookupAnswer answer;
  if (h->nlmsg_type == NLMSG_ERROR) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return answer;
    nlmsgerr e{};
    std::memcpy(&e, nlmsg_data(h), sizeof e);
    // A route that refuses traffic answers a lookup with its error:
    // unreachable EHOSTUNREACH, prohibit EACCES; no route at all gives
    // ENETUNREACH. (A blackhole's EINVAL is no different from a refused
    // request, so that one is left to the table's dump.)
    if (e.error == -ENETUNREACH || e.error == -EHOSTUNREACH || e.error == -EACCES) {
      answer.verdict = LookupAnswer::kNoRoute;
    }
    return answer;
  }
  if (h->nlmsg_type != RTM_NEWROUTE || !nlmsg_valid_hdr(h, sizeof(rtmsg))) return answer;
  std::array<nlattr*, RTA_MAX + 1> tb{};
  if (nlmsg_parse(h, sizeof(rtmsg), tb.data(), RTA_MAX, kRoutePolicy.data()) < 0) return answer;
  const auto* rtm = static_cast<const rtmsg*>(nlmsg_data(h));
  if (rtm->rtm_family != family) return answer;
  switch (rtm->rtm_type) {
    case RTN_UNICAST:
      break;
    case RTN_UNREACHABLE:
    case RTN_BLACKHOLE:
    case RTN_PROHIBIT:
      answer.verdict = LookupAnswer::kNoRoute;
      return answer;
    default:  // local, broadcast, ...: no way out to read
      return answer;
  }
  auto hop = UsedHop(tb, *rtm);
  if (!hop || hop->ifindex <= 0) return answer;
  answer.verdict = LookupAnswer::kRoute;
  answer.ifindex = hop->ifindex;
  answer.router = std::move(hop->router);
  return answer;
}

}  // namespace linuxnet

namespace {

// ---- Wi-Fi ----

int WifiSsid(std::string_view name, std::string& ssid) {
  if (name.empty()) return kErrInterfaceEmpty;
  if (name.size() > kMaxLinkName || name.find('\0') != std::string_view::npos) return kErrNotWifi;
  int ifindex = 0;
  {
    Socket route = Connect(NETLINK_ROUTE);
    if (!route) return kErrNotWifi;
    nl_socket_disable_auto_ack(route.get());
    const auto link = GetLink(route.get(), 0, std::string(name));
    if (!link) return kErrNotWifi;
    ifindex = link->index;
  }

  Socket sock = Connect(NETLINK_GENERIC);
  if (!sock) return kErrNotWifi;
  const int family = genl_ctrl_resolve(sock.get(), NL80211_GENL_NAME);
  if (family < 0) return kErrNotWifi;  // no Wi-Fi support in this kernel
  nl_socket_disable_auto_ack(sock.get());

  const auto request = [&](std::uint8_t cmd, int flags) -> Message {
    Message msg(nlmsg_alloc());
    if (!msg || genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, flags, cmd, 0) == nullptr ||
        nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(ifindex)) < 0) {
      return {};
    }
    return msg;
  };

  // nl80211 refuses a link that is not a wireless one.
  Message get_interface = request(NL80211_CMD_GET_INTERFACE, 0);
  if (!get_interface) return kErrNotWifi;
  std::optional<std::string> from_interface;
  if (Exchange(sock.get(), get_interface.get(), false,
               [&](nlmsghdr* h) { from_interface = linuxnet::SsidFromInterfaceReply(h); }) < 0) {
    return kErrNotWifi;
  }
  if (from_interface) {
    ssid = std::move(*from_interface);
    return 0;
  }

  // Not every kernel puts the SSID in the interface's description; the
  // scan results mark the BSS the interface is associated with.
  Message get_scan = request(NL80211_CMD_GET_SCAN, NLM_F_DUMP);
  if (!get_scan) return kErrWifiNotAvailable;
  linuxnet::AssociatedSsid associated;
  if (Exchange(sock.get(), get_scan.get(), true, [&](nlmsghdr* h) { associated.Add(h); }) < 0 || !associated.Ssid()) {
    return kErrWifiNotAvailable;
  }
  ssid = *associated.Ssid();
  return 0;
}

// ---- The route the kernel would use ----

// The public addresses whose route is looked up (Google's DNS servers, as
// good a stand-in for "the internet" as any): nothing is sent to them.
constexpr std::array<std::uint8_t, 4> kLookupIpv4{8, 8, 8, 8};
constexpr std::array<std::uint8_t, 16> kLookupIpv6{0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0,    0,
                                                   0,    0,    0,    0,    0,    0,    0x88, 0x88};
// Datagrams read while waiting for the answer; the socket is this call's
// own and joins no group, so the first one is the answer.
constexpr int kLookupReceives = 4;

// Which route traffic of `family` to a public address would take, asked of
// the kernel with a lookup on a socket of this call's own (the message is
// small and fixed, so it is built here without libnl).
linuxnet::LookupAnswer LookUpRoute(int family) {
  const utils::UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.Get() < 0) return {};
  const timeval limit{kReplyTimeoutSeconds, 0};
  if (::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return {};

  const bool v4 = family == AF_INET;
  const std::size_t addr_len = v4 ? kLookupIpv4.size() : kLookupIpv6.size();
  constexpr std::uint32_t kSeq = 1;
  alignas(nlmsghdr) std::array<char, NLMSG_SPACE(sizeof(rtmsg)) + RTA_SPACE(16)> request{};
  auto* h = reinterpret_cast<nlmsghdr*>(request.data());
  h->nlmsg_len = static_cast<std::uint32_t>(NLMSG_SPACE(sizeof(rtmsg)) + RTA_LENGTH(addr_len));
  h->nlmsg_type = RTM_GETROUTE;
  h->nlmsg_flags = NLM_F_REQUEST;
  h->nlmsg_seq = kSeq;
  auto* rtm = static_cast<rtmsg*>(nlmsg_data(h));
  rtm->rtm_family = static_cast<unsigned char>(family);
  rtm->rtm_dst_len = static_cast<unsigned char>(addr_len * 8);
  auto* dst = reinterpret_cast<rtattr*>(request.data() + NLMSG_SPACE(sizeof(rtmsg)));
  dst->rta_type = RTA_DST;
  dst->rta_len = static_cast<unsigned short>(RTA_LENGTH(addr_len));
  std::memcpy(request.data() + NLMSG_SPACE(sizeof(rtmsg)) + RTA_LENGTH(0), v4 ? kLookupIpv4.data() : kLookupIpv6.data(),
              addr_len);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.Get(), request.data(), h->nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(h->nlmsg_len)) {
    return {};
  }
  // An answer is a few hundred bytes; one that does not fit is not read.
  std::array<std::uint32_t, 2048> buffer{};
  for (int i = 0; i < kLookupReceives; ++i) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t got =
        ::recvfrom(sock.Get(), buffer.data(), sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};  // no answer in time, or the socket failed
    }
    if (from.nl_pid != 0) continue;
    if (static_cast<std::size_t>(got) > sizeof buffer) return {};
    int left = static_cast<int>(got);
    for (auto* m = reinterpret_cast<nlmsghdr*>(buffer.data()); nlmsg_ok(m, left); m = nlmsg_next(m, &left)) {
      if (m->nlmsg_seq == kSeq) return linuxnet::ReadLookupReply(m, family);
    }
  }
  return {};
}

}  // namespace

int CopyRouteState(std::string_view key, RouteState& out) {
  out = {};
  int family = AF_UNSPEC;
  if (key == kRouteKeyIpv4) {
    family = AF_INET;
  } else if (key == kRouteKeyIpv6) {
    family = AF_INET6;
  } else {
    return 0;
  }
  Socket sock = Connect(NETLINK_ROUTE);
  if (!sock) return -1;
  nl_socket_disable_auto_ack(sock.get());

  // What the kernel would do with traffic to the internet: a lookup says,
  // whatever tables and rules lead there. A lookup can also find a route to
  // a prefix that covers the address (a VPN's 0.0.0.0/1 and 128.0.0.0/1),
  // and that one is the way out indeed.
  const linuxnet::LookupAnswer answer = LookUpRoute(family);
  if (answer.verdict == linuxnet::LookupAnswer::kNoRoute) return 0;
  if (answer.verdict == linuxnet::LookupAnswer::kRoute) {
    out.router = answer.router;
    if (auto link = GetLink(sock.get(), answer.ifindex, {})) out.primary_interface = std::move(link->name);
    return 1;
  }

  // No answer to go by: the main table's default route decides. Of the
  // default routes, the kernel uses the one of the lowest metric (the first
  // of equals); when that one refuses traffic there is no way out, whatever
  // routes of higher metric there are.
  std::optional<DefaultRoute> best;
  for (int attempt = 0;; ++attempt) {
    Message msg(nlmsg_alloc_simple(RTM_GETROUTE, NLM_F_DUMP));
    rtmsg rtm{};
    rtm.rtm_family = static_cast<unsigned char>(family);
    if (!msg || nlmsg_append(msg.get(), &rtm, sizeof rtm, NLMSG_ALIGNTO) < 0) return -1;
    best.reset();
    const int r = Exchange(sock.get(), msg.get(), true, [&](nlmsghdr* h) {
      auto route = AsDefaultRoute(h, family);
      if (route && (!best || route->priority < best->priority)) best = std::move(route);
    });
    if (r == 0) break;
    // A change during the dump: ask again, a few times.
    if (r != -NLE_DUMP_INTR || attempt == 2) return -1;
  }
  if (!best || !best->unicast) return 0;

  out.router = std::move(best->router);
  if (best->ifindex > 0) {
    if (auto link = GetLink(sock.get(), best->ifindex, {})) out.primary_interface = std::move(link->name);
  }
  return 1;
}

std::optional<std::vector<std::uint8_t>> NeighborHardwareAddress(std::string_view name, std::string_view address) {
  if (name.empty() || name.size() > kMaxLinkName || name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(address);
  std::array<unsigned char, 16> want{};
  int family = AF_INET;
  std::size_t want_len = 4;
  if (::inet_pton(AF_INET, text.c_str(), want.data()) != 1) {
    if (::inet_pton(AF_INET6, text.c_str(), want.data()) != 1) return std::nullopt;
    family = AF_INET6;
    want_len = 16;
  }
  Socket sock = Connect(NETLINK_ROUTE);
  if (!sock) return std::nullopt;
  nl_socket_disable_auto_ack(sock.get());
  const auto link = GetLink(sock.get(), 0, std::string(name));
  if (!link) return std::nullopt;
  Message msg(nlmsg_alloc_simple(RTM_GETNEIGH, NLM_F_DUMP));
  ndmsg ndm{};
  ndm.ndm_family = static_cast<unsigned char>(family);
  if (!msg || nlmsg_append(msg.get(), &ndm, sizeof ndm, NLMSG_ALIGNTO) < 0) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> found;
  const int r = Exchange(sock.get(), msg.get(), true, [&](nlmsghdr* h) {
    if (found || h->nlmsg_type != RTM_NEWNEIGH || !nlmsg_valid_hdr(h, sizeof(ndmsg))) return;
    const auto* n = static_cast<const ndmsg*>(nlmsg_data(h));
    if (n->ndm_ifindex != link->index || (n->ndm_state & (NUD_FAILED | NUD_INCOMPLETE | NUD_NOARP)) != 0) return;
    std::array<nlattr*, NDA_MAX + 1> tb{};
    if (nlmsg_parse(h, sizeof(ndmsg), tb.data(), NDA_MAX, nullptr) < 0) return;
    if (tb[NDA_DST] == nullptr || tb[NDA_LLADDR] == nullptr) return;
    if (static_cast<std::size_t>(nla_len(tb[NDA_DST])) != want_len ||
        std::memcmp(nla_data(tb[NDA_DST]), want.data(), want_len) != 0) {
      return;
    }
    const auto* mac = static_cast<const std::uint8_t*>(nla_data(tb[NDA_LLADDR]));
    const auto len = static_cast<std::size_t>(nla_len(tb[NDA_LLADDR]));
    if (len == 0 || std::all_of(mac, mac + len, [](std::uint8_t b) { return b == 0; })) return;
    found = std::vector<std::uint8_t>(mac, mac + len);
  });
  if (r < 0) return std::nullopt;
  return found;
}

int ClassifyNetworkInterface(std::string_view name) {
  if (name.empty() || name.size() > kMaxLinkName || name.find('\0') != std::string_view::npos) {
    return kClassifiedInterfaceNone;
  }
  Socket sock = Connect(NETLINK_ROUTE);
  if (!sock) return kClassifiedInterfaceNone;
  nl_socket_disable_auto_ack(sock.get());
  const auto link = GetLink(sock.get(), 0, std::string(name));
  if (!link) return kClassifiedInterfaceNone;
  const SysfsFacts sysfs = ReadSysfs(*link);
  return linuxnet::ClassifyLink(
      {.kind = link->kind, .arphrd = link->arphrd, .devtype = sysfs.devtype, .has_phy80211 = sysfs.has_phy80211});
}

std::optional<std::string> WifiSsid(std::string_view name, int* err) {
  std::string ssid;
  const int code = WifiSsid(name, ssid);
  if (err != nullptr) *err = code;
  if (code != 0) return std::nullopt;
  return ssid;
}

}  // namespace pulsevane::platform
