#pragma once
// Reading the Wi-Fi network's name out of nl80211 messages, apart from the
// kernel I/O in network_linux.cpp: the replies are parsed here as they come.

#include <linux/netlink.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace pulsevane::platform::linuxnet {

// The SSID element (id 0) of a buffer of 802.11 information elements: its
// bytes, which may be empty (a hidden network), or none when the buffer has
// no SSID element, or is malformed before it ends, or the element is longer
// than an SSID may be (32 bytes).
std::optional<std::string> SsidFromIes(std::span<const std::uint8_t> ies);

// Whether an SSID names a network: not empty and not all zero bytes (how a
// hidden network's beacon fills the element).
bool IsNamedSsid(const std::string& ssid);

// The SSID of an NL80211_CMD_GET_INTERFACE reply, when the interface is a
// client (station, P2P client or ad hoc) and the reply carries one. An
// access point's own SSID does not count: it is associated with nothing.
std::optional<std::string> SsidFromInterfaceReply(nlmsghdr* msg);

// Collects the messages of an NL80211_CMD_GET_SCAN dump, one at a time: the
// first BSS the interface is associated with (or has joined, ad hoc) that
// names its network gives the SSID. A BSS's probe-response elements are
// read first and its beacon's after them, since a hidden network's beacon
// leaves the name out.
class AssociatedSsid {
 public:
  void Add(nlmsghdr* msg);
  // Whether some BSS in the dump was the associated one.
  bool Associated() const { return associated_; }
  // Its name, when it had one.
  const std::optional<std::string>& Ssid() const { return ssid_; }

 private:
  bool associated_ = false;
  std::optional<std::string> ssid_;
};

}  // namespace pulsevane::platform::linuxnet
