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
  if (auto mac = netmon::ParseMAC(text)) {
    PV_FUZZ_CHECK(mac->size() == 6 || mac->size() == 8 || mac->size() == 20);
    const auto again = netmon::ParseMAC(netmon::FormatMAC(*mac));
    PV_FUZZ_CHECK(again.has_value() && *again == *mac);
  }
}

// Every field but the default interface.
bool SameFields(const netmon::NetworkState& a, const netmon::NetworkState& b) {
  return a.IfaceType == b.IfaceType && a.DefaultGateway.Equal(b.DefaultGateway) && a.SSID == b.SSID &&
         a.ISP == b.ISP && a.PublicIP.Equal(b.PublicIP) && a.VPNActive == b.VPNActive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size <= 128) CheckAddressTexts(text);
  (void)netmon::ParseNetInterfaceType(text);

  netmon::NetworkState s;
  if (!s.UnmarshalJSON(text)) {
    // A failed read leaves the record as it was.
    PV_FUZZ_CHECK(netmon::Equal(&s, static_cast<const netmon::NetworkState*>(nullptr)) == false);
    PV_FUZZ_CHECK(s.DefaultIface == nullptr && s.SSID.empty() && s.ISP.empty() && !s.VPNActive);
    return 0;
  }
  const auto written = s.MarshalJSON();
  PV_FUZZ_CHECK(written.has_value());
  netmon::NetworkState back;
  PV_FUZZ_CHECK(back.UnmarshalJSON(*written).has_value());
  PV_FUZZ_CHECK(SameFields(s, back));
  if (s.DefaultIface != nullptr) {
    PV_FUZZ_CHECK(netmon::Equal(&s, &back));
  } else {
    // "No default interface" is stored as {"HardwareAddr":""}, which reads
    // back as an interface whose fields are all zero.
    PV_FUZZ_CHECK(back.DefaultIface != nullptr);
    const auto& i = *back.DefaultIface;
    PV_FUZZ_CHECK(i.Index == 0 && i.MTU == 0 && i.Name.empty() && i.HardwareAddr.empty() && i.Flags == 0);
  }
  // From there on, writing and reading change nothing.
  const auto again = back.MarshalJSON();
  PV_FUZZ_CHECK(again.has_value());
  if (s.DefaultIface != nullptr) PV_FUZZ_CHECK(*again == *written);
  netmon::NetworkState third;
  PV_FUZZ_CHECK(third.UnmarshalJSON(*again).has_value());
  PV_FUZZ_CHECK(netmon::Equal(&back, &third));
  PV_FUZZ_CHECK(third.MarshalJSON().value_or("") == *again);
  // The indented form stored with outages reads back as the compact one.
  const std::string stored = s.String();
  PV_FUZZ_CHECK(!stored.empty());
  netmon::NetworkState from_stored;
  PV_FUZZ_CHECK(from_stored.UnmarshalJSON(stored).has_value());
  PV_FUZZ_CHECK(from_stored.MarshalJSON().value_or("") == *again);
  return 0;
}
