// The stored network state (the JSON kept with every outage and read back by
// the reports), and the address texts in it: what reads writes back as text
// that reads back equal and writes the same again.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "netmon/ip.h"
#include "netmon/network_state.h"

namespace netmon = pulsevane::netmon;

namespace {

void CheckAddressTexts(std::string_view text) {
  if (auto ip = netmon::IP::Parse(text)) {
    PV_FUZZ_CHECK(ip->bytes.size() == 16);
    const std::string s = ip->String();
    const auto again = netmon::IP::Parse(s);
    PV_FUZZ_CHECK(again.has_value() && again->Equal(*ip));
    PV_FUZZ_CHECK(again->String() == s);
  }
  if (auto mac = netmon::ParseMac(text)) {
    PV_FUZZ_CHECK(mac->size() == 6 || mac->size() == 8 || mac->size() == 20);
    const auto again = netmon::ParseMac(netmon::FormatMac(*mac));
    PV_FUZZ_CHECK(again.has_value() && *again == *mac);
  }
}

// Every field but the default interface.
bool SameFields(const netmon::NetworkState& a, const netmon::NetworkState& b) {
  return a.iface_type == b.iface_type && a.default_gateway.Equal(b.default_gateway) && a.ssid == b.ssid &&
         a.isp == b.isp && a.public_ip.Equal(b.public_ip) && a.vpn_active == b.vpn_active;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size <= 128) CheckAddressTexts(text);
  (void)netmon::ParseNetInterfaceType(text);

  netmon::NetworkState s;
  if (!s.UnmarshalJson(text)) {
    // A failed read leaves the record as it was.
    PV_FUZZ_CHECK(netmon::Equal(&s, static_cast<const netmon::NetworkState*>(nullptr)) == false);
    PV_FUZZ_CHECK(s.default_iface == nullptr && s.ssid.empty() && s.isp.empty() && !s.vpn_active);
    return 0;
  }
  const auto written = s.MarshalJson();
  PV_FUZZ_CHECK(written.has_value());
  netmon::NetworkState back;
  PV_FUZZ_CHECK(back.UnmarshalJson(*written).has_value());
  PV_FUZZ_CHECK(SameFields(s, back));
  if (s.default_iface != nullptr) {
    PV_FUZZ_CHECK(netmon::Equal(&s, &back));
  } else {
    // "No default interface" is stored as {"HardwareAddr":""}, which reads
    // back as an interface whose fields are all zero.
    PV_FUZZ_CHECK(back.default_iface != nullptr);
    const auto& i = *back.default_iface;
    PV_FUZZ_CHECK(i.index == 0 && i.mtu == 0 && i.name.empty() && i.hardware_addr.empty() && i.flags == 0);
  }
  // From there on, writing and reading change nothing.
  const auto again = back.MarshalJson();
  PV_FUZZ_CHECK(again.has_value());
  if (s.default_iface != nullptr) PV_FUZZ_CHECK(*again == *written);
  netmon::NetworkState third;
  PV_FUZZ_CHECK(third.UnmarshalJson(*again).has_value());
  PV_FUZZ_CHECK(netmon::Equal(&back, &third));
  PV_FUZZ_CHECK(third.MarshalJson().value_or("") == *again);
  // The indented form stored with outages reads back as the compact one.
  const std::string stored = s.String();
  PV_FUZZ_CHECK(!stored.empty());
  netmon::NetworkState from_stored;
  PV_FUZZ_CHECK(from_stored.UnmarshalJson(stored).has_value());
  PV_FUZZ_CHECK(from_stored.MarshalJson().value_or("") == *again);
  return 0;
}
