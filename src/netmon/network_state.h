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
inline constexpr unsigned FlagUp = 1;
inline constexpr unsigned FlagBroadcast = 2;
inline constexpr unsigned FlagLoopback = 4;
inline constexpr unsigned FlagPointToPoint = 8;
inline constexpr unsigned FlagMulticast = 16;
inline constexpr unsigned FlagRunning = 32;

// What the system's interface list reports for one interface.
struct InterfaceRecord {
  static constexpr unsigned FlagUp = netmon::FlagUp;
  static constexpr unsigned FlagBroadcast = netmon::FlagBroadcast;
  static constexpr unsigned FlagLoopback = netmon::FlagLoopback;
  static constexpr unsigned FlagPointToPoint = netmon::FlagPointToPoint;
  static constexpr unsigned FlagMulticast = netmon::FlagMulticast;
  static constexpr unsigned FlagRunning = netmon::FlagRunning;

  int Index = 0;
  int MTU = 0;
  std::string Name;                        // e.g. "en0"
  std::vector<std::uint8_t> HardwareAddr;  // 6 bytes for Ethernet and Wi-Fi; empty when none
  unsigned Flags = 0;                      // the Flag* bits above
};

// Kind of the default interface. The classifier produces only NITUnknown and
// NITEthernet…NITTunnel; NITLoopback and NITContainer exist for the texts and
// the parser. (NITCelluar keeps its historical spelling.)
enum NetInterfaceType : int {
  NITUnknown = 0,
  NITLoopback = 1,
  NITEthernet = 2,
  NITWiFi = 3,
  NITCelluar = 4,
  NITVPN = 5,
  NITBridge = 6,
  NITVirtual = 7,
  NITTunnel = 8,
  NITContainer = 9,
};

// The JSON text ("wifi", "cellular", …); "unknown" for 0 and any value
// outside 1…9.
std::string_view String(NetInterfaceType t);
// The English display label of the reports ("Wi-Fi", "VPN", …); "Unknown"
// for 0 and any value outside 1…9.
std::string_view PrettyString(NetInterfaceType t);
// Exact, case-sensitive match of one of the nine texts "loopback" …
// "container"; every other text, "unknown" and "" included, is NITUnknown.
NetInterfaceType ParseNetInterfaceType(std::string_view text);

// A plain value, copied freely; copies share the default interface record,
// which is never changed after creation.
struct NetworkState {
  std::shared_ptr<const InterfaceRecord> DefaultIface;  // null: no default route was found
  NetInterfaceType IfaceType = NITUnknown;
  IP DefaultGateway;  // empty when unknown
  std::string SSID;   // empty when not Wi-Fi or unavailable
  std::string ISP;    // empty when not looked up
  IP PublicIP;        // empty when not looked up
  bool VPNActive = false;

  // See the free Equal below.
  bool Equal(const NetworkState& other) const;

  // The compact JSON object:
  //   {"DefaultGateway":"…","SSID":"…","ISP":"…","PublicIP":"…","VPNActive":b,
  //    "IfaceType":"…","DefaultIface":{"Index":n,"MTU":n,"Name":"…","Flags":n,"HardwareAddr":"…"}}
  // Without a default interface "DefaultIface" is {"HardwareAddr":""}.
  // Fails when an address is neither 0, 4 nor 16 bytes long.
  utils::Result<std::string> MarshalJSON() const;

  // Reads such an object: keys in any order and any letter case, unknown keys
  // ignored; in its strings each invalid UTF-8 sequence and each escaped
  // unpaired surrogate reads as U+FFFD. Every field is replaced (absent keys
  // give the zero value); an absent or null "DefaultIface" means no default
  // interface. On any error the record is left unchanged. Errors: the JSON
  // reader's and ParseMAC's errors as they are, "can't unmarshall
  // DefaultGateway IP address", "can't unmarshall PublicIP IP address".
  utils::Status UnmarshalJSON(std::string_view text);

  // MarshalJSON's text re-indented: one key per line, one space of indent
  // per level, ": " after keys, closing braces on their own lines, no final
  // newline. This is the text stored with outages. "" when writing fails.
  std::string String() const;
};

// Equality where either record may be absent (null):
//  - absent records are equal only to absent records;
//  - a record without a default interface equals only a record without one,
//    whatever the other fields hold;
//  - otherwise IfaceType, DefaultGateway (IP::Equal), SSID, ISP, PublicIP
//    (IP::Equal), VPNActive and the interfaces' Index, MTU, Name, Flags and
//    HardwareAddr must all match.
bool Equal(const NetworkState* a, const NetworkState* b);

// UnmarshalJSON into *target; fails with "UnmarshalJSON into null object"
// when target is null.
utils::Status UnmarshalJSON(NetworkState* target, std::string_view text);

// A link-layer address in colon ("a4:83:e7:01:02:03"), hyphen
// ("a4-83-e7-01-02-03") or dotted ("a483.e701.0203") form, of 6, 8 or 20
// bytes, hex digits in either case. Error: "address <text>: invalid MAC address".
utils::Result<std::vector<std::uint8_t>> ParseMAC(std::string_view text);

// Lower-case hex byte pairs joined by ":"; "" for no address.
std::string FormatMAC(const std::vector<std::uint8_t>& addr);

}  // namespace pulsevane::netmon
