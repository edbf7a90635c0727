/*
 * Reads the Wi-Fi network name from nl80211 replies. SsidFromInterfaceReply takes it directly from
 * an interface reply for client interface types. AssociatedSsid::Add is fed scan-dump messages one
 * at a time and keeps the first named SSID of an associated BSS, found by walking its information
 * elements with SsidFromIes. Both parse top-level attributes through ParseTop, and IsNamedSsid
 * drops empty or all-zero names.
 */
#include "platform/linux/nl80211_ssid.h"

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>

#include <algorithm>
#include <array>

namespace pulsevane::platform::linuxnet {

namespace {

constexpr std::uint8_t kSsidElement = 0;
constexpr std::size_t kMaxSsidLength = 32;

std::span<const std::uint8_t> Bytes(const nlattr* a) {
  return {static_cast<const std::uint8_t*>(nla_data(a)), static_cast<std::size_t>(nla_len(a))};
}

constexpr auto kTopPolicy = [] {
  std::array<nla_policy, NL80211_ATTR_MAX + 1> p{};
  p[NL80211_ATTR_IFTYPE].type = NLA_U32;
  p[NL80211_ATTR_BSS].type = NLA_NESTED;
  // Only the SSID's length is constrained here; its attribute type is left unspecified.
  p[NL80211_ATTR_SSID].maxlen = kMaxSsidLength;
  return p;
}();

constexpr auto kBssPolicy = [] {
  std::array<nla_policy, NL80211_BSS_MAX + 1> p{};
  p[NL80211_BSS_STATUS].type = NLA_U32;
  return p;
}();

// The attributes of an nl80211 message, checked against the types read
// here; false when they do not parse.
bool ParseTop(nlmsghdr* msg, std::array<nlattr*, NL80211_ATTR_MAX + 1>& tb) {
  return genlmsg_parse(msg, 0, tb.data(), NL80211_ATTR_MAX, kTopPolicy.data()) == 0;
}

}  // namespace

std::optional<std::string> SsidFromIes(std::span<const std::uint8_t> ies) {
  // Each element: id, length, then that many bytes.
  while (ies.size() >= 2) {
    const std::uint8_t id = ies[0];
    const std::size_t len = ies[1];
    // The check is done before subtracting so it cannot underflow: the loop guarantees at least
    // two bytes. For example, bytes {0, 5, 'a', 'b'} give len 5 > 2, so the result is nullopt.
    if (len > ies.size() - 2) return std::nullopt;  // runs past the end
    if (id == kSsidElement) {
      if (len > kMaxSsidLength) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(ies.data() + 2), len);
    }
    // A non-SSID element is skipped whole; an element with id 1 and length 8 advances 10 bytes.
    ies = ies.subspan(2 + len);
  }
  return std::nullopt;
}

bool IsNamedSsid(const std::string& ssid) {
  // An empty string yields false, since any_of over an empty range is false.
  return std::any_of(ssid.begin(), ssid.end(), [](char c) { return c != '\0'; });
}

std::optional<std::string> SsidFromInterfaceReply(nlmsghdr* msg) {
  std::array<nlattr*, NL80211_ATTR_MAX + 1> tb{};
  if (!ParseTop(msg, tb) || tb[NL80211_ATTR_IFTYPE] == nullptr || tb[NL80211_ATTR_SSID] == nullptr) {
    return std::nullopt;
  }
  switch (nla_get_u32(tb[NL80211_ATTR_IFTYPE])) {
    case NL80211_IFTYPE_STATION:
    case NL80211_IFTYPE_P2P_CLIENT:
    case NL80211_IFTYPE_ADHOC:
      break;
    default:
      return std::nullopt;
  }
  const auto bytes = Bytes(tb[NL80211_ATTR_SSID]);
  std::string ssid(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!IsNamedSsid(ssid)) return std::nullopt;
  return ssid;
}

void AssociatedSsid::Add(nlmsghdr* msg) {
  // Once a name is stored, the rest of the dump is ignored.
  if (ssid_) return;  // the first named one stands
  std::array<nlattr*, NL80211_ATTR_MAX + 1> tb{};
  if (!ParseTop(msg, tb) || tb[NL80211_ATTR_BSS] == nullptr) return;

  std::array<nlattr*, NL80211_BSS_MAX + 1> bss{};
  if (nla_parse_nested(bss.data(), NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], kBssPolicy.data()) != 0) return;
  if (bss[NL80211_BSS_STATUS] == nullptr) return;
  const std::uint32_t status = nla_get_u32(bss[NL80211_BSS_STATUS]);
  if (status != NL80211_BSS_STATUS_ASSOCIATED && status != NL80211_BSS_STATUS_IBSS_JOINED) return;
  // This is set even when neither element buffer yields a name, so Associated can be true while
  // Ssid is empty.
  associated_ = true;

  for (const int which : {NL80211_BSS_INFORMATION_ELEMENTS, NL80211_BSS_BEACON_IES}) {
    if (bss[which] == nullptr) continue;
    auto ssid = SsidFromIes(Bytes(bss[which]));
    if (ssid && IsNamedSsid(*ssid)) {
      ssid_ = std::move(ssid);
      return;
    }
  }
}

}  // namespace pulsevane::platform::linuxnet
