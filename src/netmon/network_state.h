#pragma once
// NetworkState: the snapshot of the computer's network configuration that
// NetworkMonitor builds, the broadcaster carries to ConnMonitor, and
// ConnMonitor stores as indented JSON text with every outage (column
// network_state of the outages table, read back by the reports). The JSON
// form is a stored format: keys, their order, value forms and error texts
// must not change.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "netmon/ip.h"
#include "utils/error.h"

namespace pulsevane::netmon {

// Interface flags in this system's own numbering, which is what the JSON form
// stores; they are not the operating system's IFF_ bits.
inline constexpr unsigned kFlagUp = 1;
inline constexpr unsigned kFlagBroadcast = 2;
inline constexpr unsigned kFlagLoopback = 4;
inline constexpr unsigned kFlagPointToPoint = 8;
inline constexpr unsigned kFlagMulticast = 16;
inline constexpr unsigned kFlagRunning = 32;

// What the system's interface list reports for one interface.
struct InterfaceRecord {
  static constexpr unsigned kFlagUp = netmon::kFlagUp;
  static constexpr unsigned kFlagBroadcast = netmon::kFlagBroadcast;
  static constexpr unsigned kFlagLoopback = netmon::kFlagLoopback;
  static constexpr unsigned kFlagPointToPoint = netmon::kFlagPointToPoint;
  static constexpr unsigned kFlagMulticast = netmon::kFlagMulticast;
  static constexpr unsigned kFlagRunning = netmon::kFlagRunning;

  int index = 0;
  int mtu = 0;
  std::string name;                         // e.g. "en0"
  std::vector<std::uint8_t> hardware_addr;  // 6 bytes for Ethernet and Wi-Fi; empty when none
  unsigned flags = 0;                       // the Flag* bits above
};

// Kind of the default interface. The classifier produces only kNitUnknown and
// kNitEthernet…kNitTunnel; kNitLoopback and kNitContainer exist for the texts and
// the parser. (kNitCellular keeps its historical spelling.)
enum NetInterfaceType : int {
  kNitUnknown = 0,
  kNitLoopback = 1,
  kNitEthernet = 2,
  kNitWiFi = 3,
  kNitCellular = 4,
  kNitVpn = 5,
  kNitBridge = 6,
  kNitVirtual = 7,
  kNitTunnel = 8,
  kNitContainer = 9,
};

// The JSON text ("wifi", "cellular", …); "unknown" for 0 and any value
// outside 1…9.
std::string_view String(NetInterfaceType t);
// The English display label of the reports ("Wi-Fi", "VPN", …); "Unknown"
// for 0 and any value outside 1…9.
std::string_view PrettyString(NetInterfaceType t);
// Exact, case-sensitive match of one of the nine texts "loopback" …
// "container"; every other text, "unknown" and "" included, is kNitUnknown.
NetInterfaceType ParseNetInterfaceType(std::string_view text);

// A plain value, copied freely; copies share the default interface record,
// which is never changed after creation.
struct NetworkState {
  std::shared_ptr<const InterfaceRecord> default_iface;  // null: no default route was found
  NetInterfaceType iface_type = kNitUnknown;
  IP default_gateway;  // empty when unknown
  std::string ssid;    // empty when not Wi-Fi or unavailable
  std::string isp;     // empty when not looked up
  IP public_ip;        // empty when not looked up
  bool vpn_active = false;
  // The default gateway's link-layer address where the system knows it
  // (its neighbour table); empty otherwise. Not part of Equal: the entry
  // comes and goes with the traffic, the network stays the same.
  std::vector<std::uint8_t> gateway_hardware_addr;

  // See the free Equal below.
  bool Equal(const NetworkState& other) const;

  // The compact JSON object:
  //   {"DefaultGateway":"…","SSID":"…","ISP":"…","PublicIP":"…","VPNActive":b,
  //    "IfaceType":"…","DefaultIface":{"Index":n,"MTU":n,"Name":"…","Flags":n,"HardwareAddr":"…"}
  //    [,"GatewayHardwareAddr":"…"]}
  // Without a default interface "DefaultIface" is {"HardwareAddr":""};
  // "GatewayHardwareAddr" is there only when known.
  // Fails when an address is neither 0, 4 nor 16 bytes long.
  utils::Result<std::string> MarshalJson() const;

  // Reads such an object: keys in any order and any letter case, unknown keys
  // ignored; in its strings each invalid UTF-8 sequence and each escaped
  // unpaired surrogate reads as U+FFFD. Every field is replaced (absent keys
  // give the zero value); an absent or null "DefaultIface" means no default
  // interface. On any error the record is left unchanged. Errors: the JSON
  // reader's and ParseMac's errors as they are, "can't unmarshall
  // DefaultGateway IP address", "can't unmarshall PublicIP IP address".
  utils::Status UnmarshalJson(std::string_view text);

  // MarshalJson's text re-indented: one key per line, one space of indent
  // per level, ": " after keys, closing braces on their own lines, no final
  // newline. This is the text stored with outages. "" when writing fails.
  std::string String() const;
};

// The text stored with an outage that has ended: `before`'s (what String
// gives) with two more keys, "After" (the snapshot at recovery, an object
// of the same form) and "Cause" (a named cause; left out when empty).
// Readers of the snapshot pass over both.
std::string StoredWithAfter(const NetworkState& before, const NetworkState& after, std::string_view cause);

// Equality where either record may be absent (null):
//  - absent records are equal only to absent records;
//  - a record without a default interface equals only a record without one,
//    whatever the other fields hold;
//  - otherwise IfaceType, DefaultGateway (IP::Equal), SSID, ISP, PublicIP
//    (IP::Equal), VPNActive and the interfaces' Index, MTU, Name, Flags and
//    HardwareAddr must all match.
bool Equal(const NetworkState* a, const NetworkState* b);

// UnmarshalJson into *target; fails with "UnmarshalJSON into null object"
// when target is null.
utils::Status UnmarshalJson(NetworkState* target, std::string_view text);

// A link-layer address in colon ("a4:83:e7:01:02:03"), hyphen
// ("a4-83-e7-01-02-03") or dotted ("a483.e701.0203") form, of 6, 8 or 20
// bytes, hex digits in either case. Error: "address <text>: invalid MAC address".
utils::Result<std::vector<std::uint8_t>> ParseMac(std::string_view text);

// Lower-case hex byte pairs joined by ":"; "" for no address.
std::string FormatMac(const std::vector<std::uint8_t>& addr);

}  // namespace pulsevane::netmon
