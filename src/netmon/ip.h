#pragma once
// An IP address as raw bytes, the way the network snapshot stores the
// default gateway and the public address.
//
// The bytes are empty (no address), 4 bytes (IPv4) or 16 bytes (IPv6, or
// IPv4 in the IPv4-mapped form ::ffff:a.b.c.d). Any other length is invalid:
// it can be held and compared but not written as JSON.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pulsevane::netmon {

struct IP {
  std::vector<std::uint8_t> bytes;

  // Dotted-decimal IPv4 (exactly four fields, no leading zeros) or IPv6 text
  // (hex groups, "::", an optional trailing dotted IPv4). Zones ("%en0"),
  // brackets and surrounding white space are rejected. The result always has
  // 16 bytes: an IPv4 text gives its IPv4-mapped form.
  static std::optional<IP> Parse(std::string_view text);

  // "" for no address; dotted decimal for 4 bytes and for the IPv4-mapped
  // form; otherwise the RFC 5952 text (lower case, the longest run of two or
  // more zero groups shortened to "::", the first such run on ties, never an
  // embedded dotted IPv4). An invalid length gives "?" and the bytes in hex.
  std::string String() const;

  bool Empty() const { return bytes.empty(); }
  bool Valid() const { return bytes.empty() || bytes.size() == 4 || bytes.size() == 16; }
  // 4 bytes, or 16 bytes in the IPv4-mapped form.
  bool Is4() const;
  // The IPv4 address when Is4(); all zero otherwise.
  std::array<std::uint8_t, 4> To4() const;

  // Equal bytes, or a 4-byte address and the IPv4-mapped form of the same
  // address. Two empty addresses are equal.
  bool Equal(const IP& other) const;
};

}  // namespace pulsevane::netmon
