/*
 * Converts NetworkState snapshots to and from their stored JSON text, and compares them.
 * MarshalJson writes the keys in a fixed order through json::Writer. String and StoredWithAfter
 * then re-indent that compact text, and StoredWithAfter first splices two more keys in before its
 * closing brace. UnmarshalJson reads every key into plain IfaceFields and StateFields, then parses
 * the MAC and IP texts, and writes into the target only when all of that has succeeded.
 */
#include "netmon/network_state.h"

#include <array>
#include <optional>

#include "utils/json_read.h"

namespace pulsevane::netmon {
namespace {

namespace json = utils::json;

constexpr char kHexDigits[] = "0123456789abcdef";

// Indexed by the NetInterfaceType value, so the order must follow the enum: kTypeNames[3] is
// "wifi" for kNitWiFi = 3, and kTypeLabels keeps the same order.
constexpr std::array<std::string_view, 10> kTypeNames{
    "unknown", "loopback", "ethernet", "wifi", "cellular", "vpn", "bridge", "virtual", "tunnel", "container",
};
constexpr std::array<std::string_view, 10> kTypeLabels{
    "Unknown", "Loopback", "Ethernet", "Wi-Fi", "Cellular", "VPN", "Bridge", "Virtual", "Tunnel", "Container",
};

std::size_t TypeIndex(NetInterfaceType t) {
  const int v = static_cast<int>(t);
  // Values outside 1…9 map to slot 0, so neither table is read out of range; a NetInterfaceType
  // cast from 12 gives "unknown".
  return v >= 1 && v <= 9 ? static_cast<std::size_t>(v) : 0;
}

// Two lower-case digits per byte with no separator, so {0x0a, 0xff} gives "0aff"; used only to
// show an invalid IP's raw bytes in an error text.
std::string HexString(const std::vector<std::uint8_t>& b) {
  std::string out;
  out.reserve(2 * b.size());
  for (const std::uint8_t x : b) {
    out += kHexDigits[x >> 4];
    out += kHexDigits[x & 0xF];
  }
  return out;
}

// The address text written for "DefaultGateway" and "PublicIP".
utils::Result<std::string> AddressText(const IP& ip) {
  if (!ip.Valid()) return utils::Fail("address " + HexString(ip.bytes) + ": invalid IP address");
  return ip.String();
}

// "" is no address; anything else must be an address text.
std::optional<IP> ReadAddress(const std::string& text) {
  // An empty text gives a default IP instead of failing, so a record whose PublicIP was never
  // looked up reads back.
  if (text.empty()) return IP{};
  return IP::Parse(text);
}

// Returns -1 for any other character, which makes HexPair reject the pair; both letter cases are
// accepted.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hex digits at s[0..1]; when s goes on, s[2] must be `sep`.
bool HexPair(std::string_view s, char sep, std::uint8_t& out) {
  // When the view is exactly two characters, as for a last group, no separator is needed;
  // otherwise s[2] must be `sep`, so "a4:83" passes with ':' but "a4-83" fails.
  if (s.size() < 2 || (s.size() > 2 && s[2] != sep)) return false;
  const int hi = HexDigit(s[0]);
  const int lo = HexDigit(s[1]);
  if (hi < 0 || lo < 0) return false;
  // hi * 16 + lo is at most 255, so the cast loses nothing.
  out = static_cast<std::uint8_t>(hi * 16 + lo);
  return true;
}

// What the text holds, before anything is stored into the record.
struct IfaceFields {
  int index = 0;
  int mtu = 0;
  std::string name;
  // Kept as text until the whole object has been read; UnmarshalJson then hands it to ParseMac.
  std::string hardware_addr;
  unsigned flags = 0;
};

// Every stored key in its text form, so a document that fails anywhere is rejected before the
// target is touched.
struct StateFields {
  std::string default_gateway;
  std::string ssid;
  std::string isp;
  std::string public_ip;
  bool vpn_active = false;
  std::string iface_type;
  // Empty when "DefaultIface" is absent or null.
  std::optional<IfaceFields> default_iface;
  std::string gateway_hardware_addr;
};

utils::Status ReadIface(const boost::json::value& v, std::optional<IfaceFields>& out) {
  // A null value also clears a DefaultIface read earlier from a repeated key.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // A repeated key reads into the object already there.
  IfaceFields f = out.value_or(IfaceFields{});
  const std::array<json::Field, 5> fields{{
      {"Index", [&](const auto& x) { return json::ReadInt(x, f.index); }},
      {"MTU", [&](const auto& x) { return json::ReadInt(x, f.mtu); }},
      {"Name", [&](const auto& x) { return json::ReadString(x, f.name); }},
      {"HardwareAddr", [&](const auto& x) { return json::ReadString(x, f.hardware_addr); }},
      {"Flags", [&](const auto& x) { return json::ReadInt(x, f.flags); }},
  }};
  // The reads go into the copy f, so a failing read leaves `out` as it was.
  if (auto r = json::ReadObject(v, fields); !r) return r;
  out = std::move(f);
  return {};
}

}  // namespace

std::string_view String(NetInterfaceType t) { return kTypeNames[TypeIndex(t)]; }

std::string_view PrettyString(NetInterfaceType t) { return kTypeLabels[TypeIndex(t)]; }

NetInterfaceType ParseNetInterfaceType(std::string_view text) {
  for (std::size_t i = 1; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == text) return static_cast<NetInterfaceType>(i);
  }
  return kNitUnknown;
}

utils::Result<std::vector<std::uint8_t>> ParseMac(std::string_view text) {
  const auto invalid = [&] { return utils::Fail("address " + std::string(text) + ": invalid MAC address"); };
  // 14 characters is the shortest accepted text (dotted "xxxx.xxxx.xxxx"; the colon form has 17),
  // and this check also keeps text[2] and text[4] in range.
  if (text.size() < 14) return invalid();
  std::vector<std::uint8_t> hw;
  if (text[2] == ':' || text[2] == '-') {
    // xx:xx:…: groups of two digits, all separated by the first separator.
    if ((text.size() + 1) % 3 != 0) return invalid();
    // n groups of two digits take 3n-1 characters: 17 characters give 6 bytes, 23 give 8 and 59
    // give 20.
    const std::size_t n = (text.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return invalid();
    hw.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Group i starts at 3*i, and every separator must equal text[2], so a text that mixes ':'
      // and '-' fails.
      if (!HexPair(text.substr(3 * i), text[2], hw[i])) return invalid();
    }
  } else if (text[4] == '.') {
    // xxxx.xxxx.…: groups of four digits.
    if ((text.size() + 1) % 5 != 0) return invalid();
    // Each four-digit group holds two bytes and takes 5 characters with its dot: 14 characters
    // give 6 bytes, 19 give 8 and 49 give 20.
    const std::size_t n = 2 * (text.size() + 1) / 5;
    if (n != 6 && n != 8 && n != 20) return invalid();
    hw.resize(n);
    for (std::size_t i = 0; i < n; i += 2) {
      const std::size_t x = 5 * (i / 2);
      // The first pair is cut to two characters so no separator is checked inside the group; the
      // second pair must be followed by '.' unless it ends the text.
      if (!HexPair(text.substr(x, 2), '\0', hw[i]) || !HexPair(text.substr(x + 2), '.', hw[i + 1])) {
        return invalid();
      }
    }
  } else {
    return invalid();
  }
  return hw;
}

// Always colon form, so a hyphen or dotted text that was read in is written back with colons.
std::string FormatMac(const std::vector<std::uint8_t>& addr) {
  std::string out;
  out.reserve(addr.size() * 3);
  for (std::size_t i = 0; i < addr.size(); ++i) {
    if (i > 0) out += ':';
    out += kHexDigits[addr[i] >> 4];
    out += kHexDigits[addr[i] & 0xF];
  }
  return out;
}

bool Equal(const NetworkState* a, const NetworkState* b) {
  // Two nulls are equal; a null against a record is not.
  if (a == nullptr || b == nullptr) return a == b;
  if (a->default_iface == nullptr || b->default_iface == nullptr) {
    return a->default_iface == nullptr && b->default_iface == nullptr;
  }
  const InterfaceRecord& ia = *a->default_iface;
  const InterfaceRecord& ib = *b->default_iface;
  // Hardware addresses compare as byte vectors, so an empty one equals only an empty one.
  return a->iface_type == b->iface_type && a->default_gateway.Equal(b->default_gateway) && a->ssid == b->ssid &&
         a->isp == b->isp && a->public_ip.Equal(b->public_ip) && a->vpn_active == b->vpn_active &&
         ia.index == ib.index && ia.mtu == ib.mtu && ia.name == ib.name && ia.flags == ib.flags &&
         ia.hardware_addr == ib.hardware_addr;
}

bool NetworkState::Equal(const NetworkState& other) const { return netmon::Equal(this, &other); }

utils::Result<std::string> NetworkState::MarshalJson() const {
  // Both addresses are converted before anything is written, so a failure returns no partial text.
  auto gateway = AddressText(default_gateway);
  if (!gateway) return utils::Fail(gateway.error());
  auto public_ip_text = AddressText(public_ip);
  if (!public_ip_text) return utils::Fail(public_ip_text.error());

  json::Writer w;
  w.Reserve(256);
  w.BeginObject();
  w.Key("DefaultGateway").String(*gateway);
  w.Key("SSID").String(ssid);
  w.Key("ISP").String(isp);
  w.Key("PublicIP").String(*public_ip_text);
  w.Key("VPNActive").Bool(vpn_active);
  w.Key("IfaceType").String(netmon::String(iface_type));
  w.Key("DefaultIface").BeginObject();
  // Without an interface only an empty HardwareAddr is written; Index, MTU, Name and Flags are
  // absent and read back as zero.
  if (default_iface) {
    w.Key("Index").Int(default_iface->index);
    w.Key("MTU").Int(default_iface->mtu);
    w.Key("Name").String(default_iface->name);
    w.Key("Flags").Uint(default_iface->flags);
    w.Key("HardwareAddr").String(FormatMac(default_iface->hardware_addr));
  } else {
    w.Key("HardwareAddr").String("");
  }
  w.EndObject();
  // Known only where the system could tell it; older records lack it.
  if (!gateway_hardware_addr.empty()) w.Key("GatewayHardwareAddr").String(FormatMac(gateway_hardware_addr));
  w.EndObject();
  return w.Take();
}

utils::Status UnmarshalJson(NetworkState* target, std::string_view text) {
  if (target == nullptr) return utils::Fail("UnmarshalJSON into null object");

  // Stored text may come from another program: a name with bytes that are
  // not UTF-8 reads with U+FFFD in their place rather than losing the record.
  auto parsed = json::ParseReplacingInvalid(text);
  if (!parsed) return utils::Fail(parsed.error());
  StateFields f;
  // Each lambda writes only into f; target is not touched until every parse below has succeeded.
  const std::array<json::Field, 8> fields{{
      {"DefaultGateway", [&](const auto& x) { return json::ReadString(x, f.default_gateway); }},
      {"SSID", [&](const auto& x) { return json::ReadString(x, f.ssid); }},
      {"ISP", [&](const auto& x) { return json::ReadString(x, f.isp); }},
      {"PublicIP", [&](const auto& x) { return json::ReadString(x, f.public_ip); }},
      {"VPNActive", [&](const auto& x) { return json::ReadBool(x, f.vpn_active); }},
      {"IfaceType", [&](const auto& x) { return json::ReadString(x, f.iface_type); }},
      {"DefaultIface", [&](const auto& x) { return ReadIface(x, f.default_iface); }},
      {"GatewayHardwareAddr", [&](const auto& x) { return json::ReadString(x, f.gateway_hardware_addr); }},
  }};
  if (auto r = json::ReadObject(*parsed, fields); !r) return r;

  std::shared_ptr<const InterfaceRecord> iface;
  if (f.default_iface) {
    auto rec = std::make_shared<InterfaceRecord>();
    // An empty HardwareAddr gives an interface with no hardware address, matching what MarshalJson
    // writes for one.
    if (!f.default_iface->hardware_addr.empty()) {
      auto mac = ParseMac(f.default_iface->hardware_addr);
      if (!mac) return utils::Fail(mac.error());
      rec->hardware_addr = std::move(*mac);
    }
    rec->index = f.default_iface->index;
    rec->mtu = f.default_iface->mtu;
    rec->name = std::move(f.default_iface->name);
    rec->flags = f.default_iface->flags;
    // Stored as a pointer to const, so copies of the state that share it cannot change it.
    iface = std::move(rec);
  }
  std::vector<std::uint8_t> gateway_mac;
  if (!f.gateway_hardware_addr.empty()) {
    auto mac = ParseMac(f.gateway_hardware_addr);
    if (!mac) return utils::Fail(mac.error());
    gateway_mac = std::move(*mac);
  }
  // An empty text gives an empty IP; any other text that Parse rejects fails the whole read.
  auto gateway = ReadAddress(f.default_gateway);
  if (!gateway) return utils::Fail("can't unmarshall DefaultGateway IP address");
  auto public_ip = ReadAddress(f.public_ip);
  if (!public_ip) return utils::Fail("can't unmarshall PublicIP IP address");

  // Nothing can fail from here on, so the record changes all at once or not at all.
  target->default_iface = std::move(iface);
  target->default_gateway = std::move(*gateway);
  target->public_ip = std::move(*public_ip);
  // An unrecognised type text does not fail the read; it becomes kNitUnknown.
  target->iface_type = ParseNetInterfaceType(f.iface_type);
  target->ssid = std::move(f.ssid);
  target->isp = std::move(f.isp);
  target->vpn_active = f.vpn_active;
  target->gateway_hardware_addr = std::move(gateway_mac);
  return {};
}

utils::Status NetworkState::UnmarshalJson(std::string_view text) { return netmon::UnmarshalJson(this, text); }

std::string StoredWithAfter(const NetworkState& before, const NetworkState& after, std::string_view cause) {
  auto b = before.MarshalJson();
  auto a = after.MarshalJson();
  // Falls back to before's own indented text, without After and Cause; that text is "" when before
  // itself cannot be written.
  if (!b || !a || b->empty() || b->back() != '}') return before.String();
  std::string compact = std::move(*b);
  // Dropping the closing brace lets both keys join the same object: {…,"After":{…},"Cause":"…"}.
  compact.pop_back();
  compact += ",\"After\":";
  compact += *a;
  if (!cause.empty()) {
    compact += ",\"Cause\":";
    json::AppendString(compact, cause);
  }
  compact += '}';
  // Indented once the whole object is built, so After is nested under the same layout rules as
  // before's keys.
  return json::Indent(compact);
}

std::string NetworkState::String() const {
  auto compact = MarshalJson();
  if (!compact) return {};
  return json::Indent(*compact);
}

}  // namespace pulsevane::netmon
