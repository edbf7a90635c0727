/*
 * Turns IP address text into raw bytes and raw bytes back into text. Parse decides the family by
 * the first '.' or ':'. IPv4 text becomes its 16-byte IPv4-mapped form through ParseV4Fields, and
 * IPv6 text goes through ParseV6, which calls ParseV4Fields again for a trailing dotted part.
 * String writes 4-byte and mapped addresses in dotted decimal and all others as hex groups with
 * the longest zero run shortened. Is4, To4 and Equal treat a 4-byte address and its mapped form as
 * one address.
 */
#include "netmon/ip.h"

#include <algorithm>
#include <cstddef>

namespace pulsevane::netmon {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// The first twelve bytes of a mapped address ::ffff:a.b.c.d.
constexpr std::array<std::uint8_t, 12> kV4InV6Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const std::vector<std::uint8_t>& b) {
  return b.size() == 16 && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), b.begin());
}

// Four dot-separated decimal fields into out[0..3]. Fields are 0-255 without
// leading zeros, so the text of an address is unique.
bool ParseV4Fields(std::string_view s, std::uint8_t* out) {
  int val = 0;
  int digits = 0;
  int pos = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // A digit after a lone 0 is a leading zero: "01" fails, while "0" and "10" pass.
      if (digits == 1 && val == 0) return false;
      val = val * 10 + (c - '0');
      ++digits;
      // Stops as soon as a field passes 255, so val never grows large: "256" fails on its third
      // digit.
      if (val > 255) return false;
    } else if (c == '.') {
      // Rejects an empty field, as in "1..2", and a fourth dot.
      if (digits == 0 || pos == 3) return false;
      out[pos++] = static_cast<std::uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  // "1.2.3" and "1.2.3.4." both fail here.
  if (pos != 3 || digits == 0) return false;
  out[3] = static_cast<std::uint8_t>(val);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseV6(std::string_view s, std::array<std::uint8_t, 16>& ip) {
  int ellipsis = -1;  // byte offset where "::" stands
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    // "::" alone is all zeros, since ip starts zeroed.
    if (s.empty()) return true;
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    unsigned acc = 0;
    for (; off < s.size(); ++off) {
      const int h = HexValue(s[off]);
      if (h < 0) break;
      if (off > 3) return false;  // more than four hex digits
      acc = (acc << 4) | static_cast<unsigned>(h);
    }
    // An empty group fails; this catches a third colon, as in "1:::2", or a character that is not
    // hex.
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      // A trailing dotted IPv4 fills the last four bytes; the digits just
      // read as hex are its first field and are read again as decimal.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!ParseV4Fields(s, ip.data() + i)) return false;
      s = {};
      i += 4;
      break;
    }
    ip[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(acc >> 8);
    ip[static_cast<std::size_t>(i + 1)] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // A single trailing colon, as in "1:", fails.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      // A trailing "::", as in "1::", ends the text.
      if (s.empty()) break;
    }
  }
  // The loop filled 16 bytes but text is left over, such as a ninth group.
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    const int n = 16 - i;
    // Copies from the high end down, because the source and target ranges may overlap.
    for (int j = i - 1; j >= ellipsis; --j) ip[static_cast<std::size_t>(j + n)] = ip[static_cast<std::size_t>(j)];
    std::fill_n(ip.begin() + ellipsis, n, std::uint8_t{0});
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one zero group
  }
  return true;
}

// std::to_string promotes the byte to an integer, so 10 gives "10", not a character.
void AppendDecimal(std::string& out, std::uint8_t v) { out += std::to_string(v); }

// Leading zero digits are dropped but the last digit is always written: 0x0db8 gives "db8", 0
// gives "0".
void AppendHexGroup(std::string& out, unsigned g) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (g >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      out += kHex[d];
      started = true;
    }
  }
}

}  // namespace

// Text with neither '.' nor ':', including empty text, gives nullopt.
std::optional<IP> IP::Parse(std::string_view text) {
  // The first '.' or ':' tells the family, as in "1.2.3.4" against
  // "::1.2.3.4".
  for (const char c : text) {
    if (c == '.') {
      IP ip{std::vector<std::uint8_t>(kV4InV6Prefix.begin(), kV4InV6Prefix.end())};
      ip.bytes.resize(16);
      if (!ParseV4Fields(text, ip.bytes.data() + 12)) return std::nullopt;
      return ip;
    }
    if (c == ':') {
      std::array<std::uint8_t, 16> raw{};
      if (!ParseV6(text, raw)) return std::nullopt;
      return IP{std::vector<std::uint8_t>(raw.begin(), raw.end())};
    }
  }
  return std::nullopt;
}

bool IP::Is4() const { return bytes.size() == 4 || IsMapped(bytes); }

std::array<std::uint8_t, 4> IP::To4() const {
  std::array<std::uint8_t, 4> v4{};
  if (bytes.size() == 4) {
    std::copy(bytes.begin(), bytes.end(), v4.begin());
  } else if (IsMapped(bytes)) {
    std::copy(bytes.begin() + 12, bytes.end(), v4.begin());
  }
  return v4;
}

// With different sizes, only a 4-byte address against a mapped 16-byte one can match; empty
// against 16 bytes fails the size check on four.
bool IP::Equal(const IP& other) const {
  if (bytes.size() == other.bytes.size()) return bytes == other.bytes;
  const IP* four = bytes.size() == 4 ? this : &other;
  const IP* sixteen = bytes.size() == 4 ? &other : this;
  return four->bytes.size() == 4 && IsMapped(sixteen->bytes) &&
         std::equal(four->bytes.begin(), four->bytes.end(), sixteen->bytes.begin() + 12);
}

std::string IP::String() const {
  std::string out;
  if (bytes.empty()) return out;
  // Three bytes 1, 2, 255 give "?0102ff".
  if (!Valid()) {
    out += '?';
    for (const std::uint8_t b : bytes) {
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
    return out;
  }
  if (Is4()) {
    const auto v4 = To4();
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      AppendDecimal(out, v4[i]);
    }
    return out;
  }
  std::array<unsigned, 8> groups{};
  for (std::size_t g = 0; g < 8; ++g) groups[g] = (unsigned{bytes[2 * g]} << 8) | bytes[2 * g + 1];
  // The longest run of at least two zero groups; a later run must be
  // strictly longer to win, so ties go to the first.
  std::size_t zero_start = 8;
  // Starting at 1 means a single zero group never wins; zero_start 8 means there is no run, and no
  // g equals it.
  std::size_t zero_len = 1;
  for (std::size_t g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    std::size_t end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g > zero_len) {
      zero_start = g;
      zero_len = end - g;
    }
    g = end;
  }
  for (std::size_t g = 0; g < 8; ++g) {
    if (g == zero_start) {
      out += "::";
      g += zero_len - 1;
      continue;
    }
    // No colon right after "::": 2001:db8:0:0:0:0:0:1 has a run at group 2 of length 5, and group
    // 7 follows it directly, giving "2001:db8::1".
    if (g > 0 && g != zero_start + zero_len) out += ':';
    AppendHexGroup(out, groups[g]);
  }
  return out;
}

}  // namespace pulsevane::netmon
