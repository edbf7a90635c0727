/*
 * Tests the network-state record and the address types it holds: IP parsing and text output,
 * hardware-address parsing and formatting, interface-kind texts, and the record's JSON writing,
 * reading and equality. Most tests are tables of inputs paired with the text or verdict the code
 * must give back. FullState builds the one populated record that the writing, reading, error and
 * equality tests all start from. kFullCompact and kFullIndented are the exact texts it must write,
 * and several tests read them back to show the round trip. On success a read is expected to
 * replace the whole record; on any failure it must leave the record untouched.
 */
#include "netmon/network_state.h"

#include <gtest/gtest.h>

#include <functional>

#include "utils/json_read.h"

namespace pulsevane::netmon {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Parses text the test expects to be valid. A failure is recorded, but the test goes on with an
// empty address, so one bad case does not stop the rest.
IP MustParse(std::string_view text) {
  auto ip = IP::Parse(text);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions that return
  // void.
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(IP{});
}

// Builds the 16-byte IPv4-mapped IPv6 form: ten zero bytes, two 0xff bytes, then the four IPv4
// bytes. The parser stores a dotted quad this way.
Bytes Mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

// ---- IP addresses ----

TEST(NetworkStateIPTest, ParseAndWriteText) {
  // Each case pairs an input with its canonical text: lowercase hex, leading zeros dropped, and
  // only a run of two or more zero groups written as "::".
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"192.168.1.1", "192.168.1.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329"},
      // Ties go to the first run; a later run must be longer to win.
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      // A single zero group is never shortened.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"fe80::abcd:ef01", "fe80::abcd:ef01"},
      // Embedded IPv4: the mapped form is written dotted, anything else in hex.
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::FFFF:a00:1", "10.0.0.1"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
  };
  // Every parsed address, IPv4 included, is expected to hold 16 bytes.
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->bytes.size(), 16u) << c.in;
    EXPECT_EQ(ip->String(), c.want) << c.in;
  }
  // A dotted quad comes back as the mapped 16 bytes, not as four bytes.
  EXPECT_EQ(IP::Parse("192.168.1.1")->bytes, Mapped(192, 168, 1, 1));
}

TEST(NetworkStateIPTest, ParseRejects) {
  // The rejected inputs include leading zeros in a dotted part, zone suffixes, brackets, ports,
  // surrounding spaces, too many or too few groups, two "::", non-hex digits and a dotted tail
  // that leaves the wrong group count.
  const std::string_view bad[] = {
      "", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.00", "1.2.3.256", "1..2.3", ".1.2.3", "1.2.3.4.", "-1.2.3.4",
      " 1.2.3.4", "1.2.3.4 ", "1.2.3.4:80", "localhost", "1", "fe80::1%en0", "fe80::1%", "[::1]", ":", ":::",
      "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1::2::3", "12345::", "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", ":1::",
      "1:", "1::2:", "g::", "::1.2.3", "::ffff:01.2.3.4", "::ffff:1.2.3.4:5", "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:1.2.3.4", "::a.2.3.4", "::1.2.3.4::",
  };
  // The quotes in the failure message make empty and space-padded inputs visible.
  for (const auto text : bad) EXPECT_FALSE(IP::Parse(text).has_value()) << '"' << text << '"';
}

TEST(NetworkStateIPTest, FourByteFormsAndEquality) {
  // A four-byte address built directly, beside its mapped 16-byte form. Both count as IPv4 and
  // write the same dotted text.
  const IP four{{10, 0, 0, 1}};
  const IP mapped{Mapped(10, 0, 0, 1)};
  EXPECT_EQ(four.String(), "10.0.0.1");
  EXPECT_TRUE(four.Is4());
  EXPECT_TRUE(mapped.Is4());
  EXPECT_EQ(mapped.To4(), (std::array<std::uint8_t, 4>{10, 0, 0, 1}));
  // The IPv4-compatible form ::a00:1 lacks the ffff prefix, so it is not IPv4.
  EXPECT_FALSE(MustParse("::a00:1").Is4());
  // An empty address writes as the empty string and is still valid. A three-byte address is not
  // valid and writes as '?' followed by its bytes in hex: 1, 2, 0xab give "?0102ab".
  EXPECT_EQ(IP{}.String(), "");
  EXPECT_EQ((IP{{1, 2, 0xab}}).String(), "?0102ab");
  EXPECT_TRUE(IP{}.Valid());
  EXPECT_FALSE((IP{{1, 2, 3}}).Valid());

  struct Case {
    IP a;
    IP b;
    bool equal;
  };
  // Equality compares the address, not the stored width, so a four-byte address equals its mapped
  // form in either order.
  const Case cases[] = {
      {IP{}, IP{}, true},
      {four, mapped, true},
      {mapped, four, true},
      {four, IP{{10, 0, 0, 1}}, true},
      {IP{}, four, false},
      {four, IP{Mapped(10, 0, 0, 2)}, false},
      // ::10.0.0.1 is not the mapped form.
      {four, MustParse("::a00:1"), false},
      {MustParse("2001:db8::1"), MustParse("2001:db8::2"), false},
  };
  // Both addresses go into the failure message so a wrong case can be told apart.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Equal(c.b), c.equal) << c.a.String() << " vs " << c.b.String();
  }
}

// ---- Hardware addresses ----

TEST(NetworkStateMACTest, ParsesEveryForm) {
  struct Case {
    std::string_view in;
    std::string_view want;  // as written back
  };
  // Accepted forms are colon pairs, dash pairs and dotted groups of four hex digits, for 6, 8 or
  // 20 bytes. Uppercase is accepted, and every case writes back as lowercase colon pairs.
  const Case cases[] = {
      {"a4:83:e7:01:02:03", "a4:83:e7:01:02:03"},
      {"A4-83-E7-01-02-03", "a4:83:e7:01:02:03"},
      {"a483.e701.0203", "a4:83:e7:01:02:03"},
      {"02:00:5e:10:00:00:00:01", "02:00:5e:10:00:00:00:01"},
      {"0200.5e10.0000.0001", "02:00:5e:10:00:00:00:01"},
      {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
      {"0000.0000.fe80.0000.0000.0000.0200.5e10.0000.0001",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
  };
  for (const auto& c : cases) {
    auto mac = ParseMac(c.in);
    // gtest streams the message only when the assertion fails. So error() is reached only when the
    // result does hold an error.
    ASSERT_TRUE(mac.has_value()) << c.in << ": " << mac.error().message();
    EXPECT_EQ(FormatMac(*mac), c.want);
  }
  // The parsed value is the raw bytes in their written order.
  EXPECT_EQ(ParseMac("a4:83:e7:01:02:03").value(), (Bytes{0xa4, 0x83, 0xe7, 0x01, 0x02, 0x03}));
  // An empty byte vector formats as the empty string.
  EXPECT_EQ(FormatMac({}), "");
}

TEST(NetworkStateMACTest, RejectsWithAddressInError) {
  // Every rejection must carry the input text in its message, the empty input included.
  const std::string_view bad[] = {
      "",
      "a4:83:e7:01:02",           // 5 bytes
      "a4:83:e7:01:02:03:04",     // 7 bytes
      "a4:83:e7:01:02:3",         // short last group
      "a4:83:e7:01:02:0g",        // not hex
      "a4:83-e7:01:02:03",        // mixed separators
      "a4:83:e7:01:02:03:",       // trailing separator
      "a483e7010203",             // no separators
      "a4.83.e7.01.02.03",        // dots between pairs
      "a483:e701:0203",           // colons between quads
      "a483.e701.0203.",          // trailing dot
      "a483.e701-0203",           // mixed separators in dotted form
      "a483.e701.0203.0405.0607"  // 10 bytes
  };
  for (const auto text : bad) {
    auto mac = ParseMac(text);
    ASSERT_FALSE(mac.has_value()) << text;
    // The message is "address ", then the input as given, then ": invalid MAC address".
    EXPECT_EQ(mac.error().message(), "address " + std::string(text) + ": invalid MAC address");
  }
}

// ---- Interface kinds ----

TEST(NetworkStateIfaceTypeTest, TextsAndParsing) {
  // Each kind has a lowercase text used in the stored record and a display text. Values outside
  // the named kinds, above or below, write both texts as unknown.
  struct Case {
    NetInterfaceType t;
    std::string_view text;
    std::string_view pretty;
  };
  const Case cases[] = {
      {kNitUnknown, "unknown", "Unknown"},
      {kNitLoopback, "loopback", "Loopback"},
      {kNitEthernet, "ethernet", "Ethernet"},
      {kNitWiFi, "wifi", "Wi-Fi"},
      {kNitCellular, "cellular", "Cellular"},
      {kNitVpn, "vpn", "VPN"},
      {kNitBridge, "bridge", "Bridge"},
      {kNitVirtual, "virtual", "Virtual"},
      {kNitTunnel, "tunnel", "Tunnel"},
      {kNitContainer, "container", "Container"},
      {static_cast<NetInterfaceType>(10), "unknown", "Unknown"},
      {static_cast<NetInterfaceType>(-1), "unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.t), c.text) << static_cast<int>(c.t);
    EXPECT_EQ(PrettyString(c.t), c.pretty) << static_cast<int>(c.t);
  }
  // Values 1 to 9, every named kind except unknown, must parse back from their own text.
  for (int v = 1; v <= 9; ++v) {
    const auto t = static_cast<NetInterfaceType>(v);
    EXPECT_EQ(ParseNetInterfaceType(String(t)), t) << v;
  }
  // Parsing is exact. Display texts, other letter case, padding and numbers all give kNitUnknown,
  // as does "unknown" itself.
  for (const std::string_view text : {"", "unknown", "WiFi", "Wi-Fi", "Ethernet", "VPN", " vpn", "wifi ", "3"}) {
    EXPECT_EQ(ParseNetInterfaceType(text), kNitUnknown) << text;
  }
}

// ---- NetworkState ----

// A Wi-Fi record whose SSID holds characters that the writer escapes and
// characters that the indenter must leave alone inside a string.
NetworkState FullState() {
  NetworkState s;
  auto iface = std::make_shared<InterfaceRecord>();
  iface->index = 2;
  iface->mtu = 1500;
  iface->name = "en0";
  iface->hardware_addr = {0xa4, 0x83, 0xe7, 0x01, 0x02, 0x03};
  // These four flags are what the stored "Flags": 51 stands for.
  iface->flags = kFlagUp | kFlagBroadcast | kFlagMulticast | kFlagRunning;
  s.default_iface = std::move(iface);
  s.iface_type = kNitWiFi;
  s.default_gateway = MustParse("192.168.1.1");
  // The raw string holds <, &, >, quotes, a comma, a colon, braces and brackets. The expected
  // texts show which of them get escaped and that the indenter adds no breaks inside a string.
  s.ssid = R"(Home <&> "a, b: {c}" [])";
  s.isp = "Example ISP";
  // An IPv6 public address beside an IPv4 gateway covers both text forms in one record.
  s.public_ip = MustParse("2001:db8::1");
  s.vpn_active = true;
  return s;
}

constexpr std::string_view kFullCompact =
    R"({"DefaultGateway":"192.168.1.1","SSID":"Home \u003c\u0026\u003e \"a, b: {c}\" []","ISP":"Example ISP",)"
    R"("PublicIP":"2001:db8::1","VPNActive":true,"IfaceType":"wifi","DefaultIface":{"Index":2,"MTU":1500,)"
    R"("Name":"en0","Flags":51,"HardwareAddr":"a4:83:e7:01:02:03"}})";

// String() puts one more space of indent per nesting level and a space after each colon outside
// strings.
constexpr std::string_view kFullIndented = R"({
 "DefaultGateway": "192.168.1.1",
 "SSID": "Home \u003c\u0026\u003e \"a, b: {c}\" []",
 "ISP": "Example ISP",
 "PublicIP": "2001:db8::1",
 "VPNActive": true,
 "IfaceType": "wifi",
 "DefaultIface": {
  "Index": 2,
  "MTU": 1500,
  "Name": "en0",
  "Flags": 51,
  "HardwareAddr": "a4:83:e7:01:02:03"
 }
})";

// Reads text the test expects to be valid. On failure it records the error and returns whatever
// the record holds, which the caller then compares.
NetworkState Read(std::string_view text) {
  NetworkState s;
  auto r = s.UnmarshalJson(text);
  // As with the MAC test above, error() is reached only through the failure message, that is, only
  // when the read failed.
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error().message();
  return s;
}

TEST(NetworkStateTest, WritesFullRecord) {
  const NetworkState s = FullState();
  EXPECT_EQ(s.MarshalJson().value(), kFullCompact);
  EXPECT_EQ(s.String(), kFullIndented);

  const NetworkState back = Read(kFullCompact);
  // Reading the compact text gives a record that equals the original and writes the same indented
  // text.
  EXPECT_TRUE(back.Equal(s));
  EXPECT_EQ(back.ssid, s.ssid);
  EXPECT_EQ(back.String(), kFullIndented);
  // The stored indented text reads back the same as the compact one.
  EXPECT_TRUE(Read(kFullIndented).Equal(s));
}

// The gateway's hardware address is written only when known, reads back,
// and leaves equality alone; the stored form with an outage's end part
// reads, for any reader of snapshots, as the snapshot of the start.
TEST(NetworkStateTest, GatewayHardwareAddressAndTheEndPart) {
  NetworkState s = FullState();
  s.gateway_hardware_addr = {0x02, 0, 0, 0, 0, 0x01};
  const std::string compact = s.MarshalJson().value();
  // The gateway hardware address is written after DefaultIface, as the last key. kFullCompact,
  // written with it empty, has no such key.
  EXPECT_TRUE(compact.ends_with(R"("HardwareAddr":"a4:83:e7:01:02:03"},"GatewayHardwareAddr":"02:00:00:00:00:01"})"))
      << compact;
  // It reads back to the same bytes.
  EXPECT_EQ(Read(compact).gateway_hardware_addr, s.gateway_hardware_addr);
  // Equal ignores this field: the changed record still equals a fresh FullState.
  EXPECT_TRUE(s.Equal(FullState()));
  NetworkState bad;
  // An unreadable gateway hardware address fails the whole read; the result converts to false.
  EXPECT_FALSE(bad.UnmarshalJson(R"({"GatewayHardwareAddr":"zz"})"));

  NetworkState after = FullState();
  after.public_ip = MustParse("198.51.100.7");
  // Writes the start snapshot's indented text, the end snapshot under "After" and the cause under
  // "Cause".
  const std::string stored = StoredWithAfter(FullState(), after, "ProviderReconnected");
  // substr drops the closing "\n}" of kFullIndented. So the stored text is the start snapshot
  // whose object goes on with the "After" key.
  EXPECT_TRUE(stored.starts_with(std::string(kFullIndented.substr(0, kFullIndented.size() - 2)) + ",\n \"After\": {\n"))
      << stored;
  EXPECT_TRUE(stored.ends_with("\n },\n \"Cause\": \"ProviderReconnected\"\n}")) << stored;
  // On reading, "After" and "Cause" are ignored like any unknown key, which yields the start
  // snapshot.
  EXPECT_TRUE(Read(stored).Equal(FullState()));
  // An empty cause leaves the "Cause" key out entirely.
  EXPECT_EQ(StoredWithAfter(FullState(), after, "").find("Cause"), std::string::npos);
}

TEST(NetworkStateTest, WithoutDefaultInterface) {
  NetworkState s;
  // 42 is outside the named kinds, so it writes as "unknown".
  s.iface_type = static_cast<NetInterfaceType>(42);
  s.isp = "x";
  // With no interface every field is still written, empty addresses as "". "DefaultIface" then
  // holds only an empty "HardwareAddr".
  EXPECT_EQ(s.MarshalJson().value(),
            R"({"DefaultGateway":"","SSID":"","ISP":"x","PublicIP":"","VPNActive":false,"IfaceType":"unknown",)"
            R"("DefaultIface":{"HardwareAddr":""}})");
  EXPECT_EQ(s.String(), R"({
 "DefaultGateway": "",
 "SSID": "",
 "ISP": "x",
 "PublicIP": "",
 "VPNActive": false,
 "IfaceType": "unknown",
 "DefaultIface": {
  "HardwareAddr": ""
 }
})");

  // What was written reads back with an all-zero interface present.
  const NetworkState back = Read(s.MarshalJson().value());
  // The written object reads back as a present interface with zero and empty fields. So this round
  // trip does not restore the null pointer.
  ASSERT_NE(back.default_iface, nullptr);
  EXPECT_EQ(back.default_iface->index, 0);
  EXPECT_EQ(back.default_iface->mtu, 0);
  EXPECT_EQ(back.default_iface->name, "");
  EXPECT_TRUE(back.default_iface->hardware_addr.empty());
  EXPECT_EQ(back.default_iface->flags, 0u);
  EXPECT_TRUE(back.default_gateway.Empty());
  EXPECT_TRUE(back.public_ip.Empty());
  // The written "unknown" reads as kNitUnknown.
  EXPECT_EQ(back.iface_type, kNitUnknown);

  // Only an absent or null "DefaultIface" means no interface.
  EXPECT_EQ(Read(R"({"ISP":"x"})").default_iface, nullptr);
  EXPECT_EQ(Read(R"({"DefaultIface":null})").default_iface, nullptr);
  // Even an empty object creates an interface record.
  EXPECT_NE(Read(R"({"DefaultIface":{}})").default_iface, nullptr);
}

TEST(NetworkStateTest, FourByteGatewayRoundTrip) {
  NetworkState s = FullState();
  // Four-byte values here, where FullState used parsed, mapped ones.
  s.default_gateway = IP{{192, 168, 1, 1}};
  s.public_ip = IP{{203, 0, 113, 7}};
  const std::string text = s.MarshalJson().value();
  // Four-byte addresses write as dotted quads.
  EXPECT_NE(text.find(R"("DefaultGateway":"192.168.1.1")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("PublicIP":"203.0.113.7")"), std::string::npos) << text;

  const NetworkState back = Read(text);
  // They read back in the 16-byte mapped form. The record still equals the original both ways,
  // because address equality ignores the width.
  EXPECT_EQ(back.default_gateway.bytes, Mapped(192, 168, 1, 1));
  EXPECT_EQ(back.public_ip.bytes, Mapped(203, 0, 113, 7));
  EXPECT_TRUE(back.Equal(s));
  EXPECT_TRUE(s.Equal(back));
}

TEST(NetworkStateTest, WritingFailsOnInvalidAddress) {
  NetworkState s = FullState();
  // Three bytes is no IP length, so writing fails. The error names the address in hex without the
  // '?' that String adds.
  s.public_ip = IP{{1, 2, 3}};
  auto r = s.MarshalJson();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "address 010203: invalid IP address");
  // String gives the empty text whenever writing fails.
  EXPECT_EQ(s.String(), "");

  s = FullState();
  // Five zero bytes in the gateway fail the same way.
  s.default_gateway = IP{Bytes(5, 0)};
  EXPECT_FALSE(s.MarshalJson().has_value());
  EXPECT_EQ(s.String(), "");
}

TEST(NetworkStateTest, ReadingRules) {
  // Keys in any letter case and order, unknown keys ignored, the other
  // MAC forms, and an interface kind that is not one of the exact texts.
  const NetworkState s = Read(R"({
    "defaultiface": {"hardwareaddr": "A4-83-E7-01-02-03", "NAME": "wg0", "flags": 9, "mtu": 1420, "index": 7,
                     "Extra": [1, {"a": null}]},
    "ifacetype": "Wi-Fi", "vpnactive": true, "publicip": "", "ssid": "Café", "isp": "Ex",
    "DEFAULTGATEWAY": "fe80::1", "Unknown": {"DefaultGateway": "bad"}
  })");
  ASSERT_NE(s.default_iface, nullptr);
  EXPECT_EQ(s.default_iface->index, 7);
  EXPECT_EQ(s.default_iface->mtu, 1420);
  EXPECT_EQ(s.default_iface->name, "wg0");
  // The stored flags value 9 reads as exactly these two flags.
  EXPECT_EQ(s.default_iface->flags, kFlagUp | kFlagPointToPoint);
  EXPECT_EQ(FormatMac(s.default_iface->hardware_addr), "a4:83:e7:01:02:03");
  // "Wi-Fi" is the display text, which parsing does not accept. The kind becomes unknown rather
  // than causing an error.
  EXPECT_EQ(s.iface_type, kNitUnknown);
  EXPECT_TRUE(s.vpn_active);
  // An empty "publicip" reads as an empty address, not as an error.
  EXPECT_TRUE(s.public_ip.Empty());
  EXPECT_EQ(s.ssid, "Café");
  EXPECT_EQ(s.isp, "Ex");
  // The uppercase key matches too. The "DefaultGateway" nested in the unknown key is never read,
  // so its "bad" value causes no error.
  EXPECT_EQ(s.default_gateway.String(), "fe80::1");

  EXPECT_EQ(Read(R"({"IfaceType":"container"})").iface_type, kNitContainer);
  // Keys match in any case, but the kind's value parses only from its exact lowercase text.
  EXPECT_EQ(Read(R"({"IfaceType":"WiFi"})").iface_type, kNitUnknown);
  EXPECT_EQ(Read(R"({"IfaceType":"wifi"})").iface_type, kNitWiFi);

  // Every field is replaced, not merged into what the record held.
  NetworkState target = FullState();
  ASSERT_TRUE(target.UnmarshalJson(R"({"SSID":"new"})").has_value());
  // Fields absent from the text take their defaults: null interface, empty addresses, unknown
  // kind, empty texts and false.
  EXPECT_EQ(target.default_iface, nullptr);
  EXPECT_TRUE(target.default_gateway.Empty());
  EXPECT_EQ(target.iface_type, kNitUnknown);
  EXPECT_EQ(target.isp, "");
  EXPECT_FALSE(target.vpn_active);
  EXPECT_EQ(target.ssid, "new");
}

TEST(NetworkStateTest, ReadingErrorsLeaveRecordUnchanged) {
  struct Case {
    std::string_view text;
    std::string want;  // empty: the JSON reader's own error
  };
  // Address errors name the field and MAC errors quote the address. The cases with no expected
  // message are a wrong value type, a fractional index, an MTU too large, negative flags, an
  // interface that is not an object, a top-level array, and truncated or empty text.
  const Case cases[] = {
      {R"({"PublicIP":"not-an-ip"})", "can't unmarshall PublicIP IP address"},
      {R"({"PublicIP":"fe80::1%en0"})", "can't unmarshall PublicIP IP address"},
      {R"({"DefaultGateway":"192.168.1"})", "can't unmarshall DefaultGateway IP address"},
      {R"({"DefaultGateway":"192.168.01.1"})", "can't unmarshall DefaultGateway IP address"},
      // The gateway is checked before the public address, the MAC before both.
      {R"({"PublicIP":"x","DefaultGateway":"y"})", "can't unmarshall DefaultGateway IP address"},
      {R"({"PublicIP":"x","DefaultIface":{"HardwareAddr":"zz"}})", "address zz: invalid MAC address"},
      {R"({"DefaultIface":{"HardwareAddr":"a4:83:e7:01:02"}})", "address a4:83:e7:01:02: invalid MAC address"},
      {R"({"SSID":5})", ""},
      {R"({"VPNActive":"yes"})", ""},
      {R"({"DefaultIface":{"Index":1.5}})", ""},
      {R"({"DefaultIface":{"MTU":4294967296}})", ""},
      {R"({"DefaultIface":{"Flags":-1}})", ""},
      {R"({"DefaultIface":"en0"})", ""},
      {R"([])", ""},
      {R"({"SSID":"x")", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    NetworkState target = FullState();
    // Kept so the test can show that the shared pointer itself, not only what it points to,
    // survives the failed read.
    const auto iface = target.default_iface;
    auto r = target.UnmarshalJson(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Only cases with an expected text check the message.
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want) << c.text;
    }
    EXPECT_EQ(target.default_iface, iface) << c.text;
    // The rest of the record is checked through its written text.
    EXPECT_EQ(target.String(), kFullIndented) << c.text;
  }

  // The JSON reader's error passes through as it is.
  NetworkState target;
  // The message must equal what the JSON parser itself gives for the same text.
  EXPECT_EQ(target.UnmarshalJson("{").error().message(), utils::json::Parse("{").error().message());

  // The free UnmarshalJson refuses a null target with its own message.
  EXPECT_EQ(UnmarshalJson(nullptr, kFullCompact).error().message(), "UnmarshalJSON into null object");
}

// Another program may have stored names that are not UTF-8: each invalid
// sequence (Unicode's maximal ill-formed subpart) reads as one U+FFFD and
// the rest of the record as written; unpaired surrogate escapes likewise.
TEST(NetworkStateTest, InvalidUTF8ReadsAsReplacementCharacters) {
  constexpr std::string_view kR = "\xEF\xBF\xBD";  // U+FFFD
  // r(n) gives n replacement characters in a row.
  const auto r = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += kR;
    return out;
  };
  struct Case {
    const char* name;
    std::string ssid_json;  // the bytes between the quotes of "SSID"
    std::string want;
  };
  // The counts follow maximal subparts. E2 82 is a valid start of a three-byte sequence, so it
  // becomes one U+FFFD before the A. In E0 80 AF the 80 cannot follow E0, so each byte stands
  // alone and gives three. ED A0 80 and F4 90 80 80 split the same way.
  const Case cases[] = {
      {"Latin-1 byte", "Caf\xE9", "Caf" + r(1)},
      {"lone continuation bytes, one each", "a\x80\xBF" "b", "a" + r(2) + "b"},
      {"bytes that start nothing", "\xC0\xC1\xF5\xFF", r(4)},
      {"truncated three-byte sequence, then ASCII", "\xE2\x82" "A", r(1) + "A"},
      {"truncated four-byte sequence at the end", "ok\xF0\x9F\x98", "ok" + r(1)},
      {"overlong", "\xE0\x80\xAF", r(3)},
      {"encoded surrogate", "\xED\xA0\x80", r(3)},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r(4)},
      {"valid text stays", "Caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80", "Caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80"},
      {"unpaired high surrogate escape", R"(a\ud800b)", "a" + r(1) + "b"},
      {"unpaired low surrogate escape", R"(\udc80\u0041)", r(1) + "A"},
      {"high surrogate before a non-surrogate escape", R"(\ud83d\u0041)", r(1) + "A"},
      {"paired escapes stay", R"(\ud83d\ude00 \"q\" \\)", "\xF0\x9F\x98\x80 \"q\" \\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkState s;
    // Every case also puts an invalid byte in the nested interface name. This checks replacement
    // in nested strings and that the fields after the SSID still read.
    const std::string text = R"({"IfaceType":"wifi","SSID":")" + c.ssid_json +
                             "\",\"ISP\":\"ok\",\"DefaultIface\":{\"Name\":\"wl\xFF" "0\",\"HardwareAddr\":\"\"}}";
    auto res = s.UnmarshalJson(text);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(s.ssid, c.want);
    EXPECT_EQ(s.isp, "ok");
    EXPECT_EQ(s.iface_type, kNitWiFi);
    ASSERT_NE(s.default_iface, nullptr);
    EXPECT_EQ(s.default_iface->name, "wl" + r(1) + "0");
    // What was read writes back as text that reads back the same.
    NetworkState back;
    // The written text must read back to an equal record, so the replacements are written as valid
    // UTF-8.
    ASSERT_TRUE(back.UnmarshalJson(s.String()).has_value());
    EXPECT_TRUE(Equal(&s, &back));
  }
  // An invalid byte in a key or an address is replaced too; the address is
  // then not an address.
  NetworkState s;
  // The invalid byte turns "ISP" into another key, which is ignored, so isp stays empty.
  ASSERT_TRUE(s.UnmarshalJson("{\"IS\xFFP\":\"x\",\"SSID\":\"y\"}").has_value());
  EXPECT_EQ(s.ssid, "y");
  EXPECT_EQ(s.isp, "");
  // After replacement the text is "1.2.3." followed by U+FFFD, which does not parse as an address.
  EXPECT_EQ(s.UnmarshalJson("{\"PublicIP\":\"1.2.3.\xFF\"}").error().message(), "can't unmarshall PublicIP IP address");
  // Outside strings an invalid byte is still a syntax error, and so is a
  // broken escape.
  EXPECT_FALSE(s.UnmarshalJson("{\"SSID\":\"y\"}\xFF").has_value());
  EXPECT_FALSE(s.UnmarshalJson(R"({"SSID":"\u12"})").has_value());
  // A string cut off right after a high surrogate escape, with no closing quote or brace.
  EXPECT_FALSE(s.UnmarshalJson(R"({"SSID":"\ud800)").has_value());
  // None of the failed reads changed the SSID set by the successful read above.
  EXPECT_EQ(s.ssid, "y");
}

TEST(NetworkStateTest, EqualityRules) {
  const NetworkState base = FullState();
  using Change = std::function<void(NetworkState&, InterfaceRecord&)>;
  struct Case {
    std::string_view name;
    Change change;
  };
  const Case differing[] = {
      {"IfaceType", [](NetworkState& s, InterfaceRecord&) { s.iface_type = kNitEthernet; }},
      {"DefaultGateway",
       [](NetworkState& s, InterfaceRecord&) {
         s.default_gateway = IP{{192, 168, 1, 2}};
       }},
      {"DefaultGateway empty", [](NetworkState& s, InterfaceRecord&) { s.default_gateway = IP{}; }},
      {"SSID", [](NetworkState& s, InterfaceRecord&) { s.ssid += " "; }},
      {"ISP", [](NetworkState& s, InterfaceRecord&) { s.isp = "Other"; }},
      {"PublicIP", [](NetworkState& s, InterfaceRecord&) { s.public_ip = MustParse("2001:db8::2"); }},
      {"VPNActive", [](NetworkState& s, InterfaceRecord&) { s.vpn_active = false; }},
      {"Index", [](NetworkState&, InterfaceRecord& i) { i.index = 3; }},
      {"MTU", [](NetworkState&, InterfaceRecord& i) { i.mtu = 1400; }},
      {"Name", [](NetworkState&, InterfaceRecord& i) { i.name = "en1"; }},
      {"Flags", [](NetworkState&, InterfaceRecord& i) { i.flags &= ~kFlagRunning; }},
      {"HardwareAddr", [](NetworkState&, InterfaceRecord& i) { i.hardware_addr.back() = 0x04; }},
      {"HardwareAddr empty", [](NetworkState&, InterfaceRecord& i) { i.hardware_addr.clear(); }},
  };
  // Copying the state shares the interface pointer. Each case therefore gives the copy its own
  // interface record, so editing it cannot change base.
  for (const auto& c : differing) {
    NetworkState other = base;
    auto iface = std::make_shared<InterfaceRecord>(*base.default_iface);
    c.change(other, *iface);
    other.default_iface = std::move(iface);
    // Both orders are checked, so every difference must be seen from either side.
    EXPECT_FALSE(base.Equal(other)) << c.name;
    EXPECT_FALSE(other.Equal(base)) << c.name;
  }

  // Equal field by field, not by identity; the gateway by address equality.
  NetworkState same = base;
  same.default_iface = std::make_shared<InterfaceRecord>(*base.default_iface);
  // A four-byte gateway against base's parsed, mapped one.
  same.default_gateway = IP{{192, 168, 1, 1}};
  EXPECT_TRUE(base.Equal(same));
  EXPECT_TRUE(same.Equal(base));

  // Without a default interface nothing else is compared.
  NetworkState none_a;
  NetworkState none_b = base;
  // none_b keeps base's SSID, ISP, addresses and kind, yet it equals a default record.
  none_b.default_iface = nullptr;
  EXPECT_TRUE(none_a.Equal(none_b));
  // A record with an interface and one without are unequal in either order.
  EXPECT_FALSE(base.Equal(none_b));
  EXPECT_FALSE(none_b.Equal(base));

  // The free Equal takes pointers: two nulls are equal, a single null is not, and a record equals
  // itself.
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&base, nullptr));
  EXPECT_FALSE(Equal(nullptr, &none_a));
  EXPECT_TRUE(Equal(&base, &base));
}

}  // namespace
}  // namespace pulsevane::netmon
