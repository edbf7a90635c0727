/*
 * Encodes and decodes the JSON of records. Writer builds compact JSON token by token and keeps a
 * stack of per-container flags so that commas fall only between items; every key and string goes
 * through AppendString, which escapes by the kPlain table and checks UTF-8 itself. Parsing uses
 * Boost.JSON, and ParseReplacingInvalid first rewrites bad UTF-8 and lone surrogate escapes so
 * that such text still parses. ReadObject and the Read* helpers copy parsed values into caller
 * fields, and Indent lays compact output out one item per line.
 */
#include "utils/json_read.h"

#include <boost/json/parse.hpp>
#include <array>
#include <boost/json/serialize.hpp>

namespace pulsevane::utils::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t Utf8Len(std::string_view s, std::size_t i, unsigned& cp) {
  // Reads byte k of the sequence as unsigned, so bytes above 0x7F compare correctly.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned c = b(0);
  std::size_t n = 0;
  unsigned min = 0;
  // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF are never valid, so they fall to the final branch and
  // return 0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is invalid, not read past the end.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Example: E2 82 AC gives cp 0x2, then 0x82, then 0x20AC, and returns 3.
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // min rejects overlong forms (E0 80 80 decodes to 0, below 0x800); surrogates and values above
  // U+10FFFF are rejected too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// Builds an error such as "cannot read JSON array as string".
std::unexpected<Error> WrongKind(const boost::json::value& v, std::string_view want) {
  return Fail("cannot read JSON " + std::string(KindName(v)) + " as " + std::string(want));
}

// Folds only A–Z; other bytes, including non-ASCII ones, must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Bytes that are copied as they are: printable ASCII except '"', '\\',
// '<', '>' and '&'.
constexpr std::array<bool, 256> kPlain = [] {
  // Marks 0x20 through 0x7F as plain, then clears the five characters that need escaping.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

void AppendString(std::string& out, std::string_view s) {
  // Output is at least the input plus two quotes; escapes may grow it further.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run of plain bytes at once.
    std::size_t j = i;
    while (j < s.size() && kPlain[static_cast<unsigned char>(s[j])]) ++j;
    out.append(s.data() + i, j - i);
    i = j;
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Every ASCII byte reaching here is '"', '\\', '<', '>', '&' or a control byte.
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: AppendU(out, c);  // other control bytes, '<', '>', '&'
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    const std::size_t n = Utf8Len(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      AppendU(out, cp);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

// Called before every value and key. A value right after a key takes no comma; otherwise a comma
// precedes all but the first item of the open container. At top level, with an empty stack,
// nothing is added.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
}

// Each Begin pushes a "no items yet" flag that the matching End pops, so calls must nest.
Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  has_items_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  has_items_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_ += ':';
  // Makes the next value skip its comma, since it belongs to this key.
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view v) {
  BeforeValue();
  AppendString(out_, v);
  return *this;
}

Writer& Writer::Int(std::int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Uint(std::uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// The text is inserted unchecked, so it must already be one valid JSON value.
Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

Result<boost::json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  // Trailing text after the value also fails here.
  if (ec) return Fail("invalid JSON: " + ec.message());
  return v;
}

namespace {

// At s[i], a non-ASCII byte: the length of the well-formed UTF-8 sequence
// that starts there, or minus the length of the maximal ill-formed subpart
// (the lead byte and the continuation bytes that could still have belonged
// to it; at least 1).
std::ptrdiff_t Utf8Sequence(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The narrowed second-byte ranges for E0, ED, F0 and F4 exclude overlong forms, surrogates and
    // values above U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Example: E2 82 41 fails at k=2 and returns -2, so E2 82 becomes one U+FFFD and 'A' is then
    // copied.
    if (i + k >= s.size()) return -static_cast<std::ptrdiff_t>(k);
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return -static_cast<std::ptrdiff_t>(k);
    lo = 0x80;
    hi = 0xBF;
  }
  return static_cast<std::ptrdiff_t>(need + 1);
}

// The value of four hex digits at s[i], or -1.
int Hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text with every invalid UTF-8 sequence replaced by U+FFFD and, inside
// strings, every \u escape of an unpaired surrogate by \ufffd. Outside
// strings a replacement can only turn one syntax error into another.
std::string ReplaceInvalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::ptrdiff_t n = Utf8Sequence(s, i);
      if (n > 0) {
        out.append(s.substr(i, static_cast<std::size_t>(n)));
        i += static_cast<std::size_t>(n);
      } else {
        // The UTF-8 bytes of U+FFFD, replacing the whole ill-formed subpart.
        out += "\xEF\xBF\xBD";
        i += static_cast<std::size_t>(-n);
      }
      continue;
    }
    if (c == '"') {
      // Escaped quotes never reach here: the escape branch consumes them with their backslash.
      in_string = !in_string;
    } else if (in_string && c == '\\' && i + 1 < s.size()) {
      const int u = s[i + 1] == 'u' ? Hex4(s, i + 2) : -1;
      if (u >= 0xD800 && u <= 0xDBFF && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
          Hex4(s, i + 8) >= 0xDC00 && Hex4(s, i + 8) <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 12;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
      } else {
        // Any other escape: its second character can't end the string.
        out.append(s.substr(i, 2));
        i += 2;
      }
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

Result<boost::json::value> ParseReplacingInvalid(std::string_view text) { return Parse(ReplaceInvalid(text)); }

Status ReadObject(const boost::json::value& v, std::span<const Field> fields) {
  // A null object leaves every field as it was.
  if (v.is_null()) return {};
  if (!v.is_object()) return WrongKind(v, "object");
  for (const auto& member : v.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    const Field* match = nullptr;
    for (const auto& f : fields) {
      // An exact name match wins at once; otherwise the first case-folded match is kept while the
      // scan goes on looking for an exact one.
      if (f.name == key) {
        match = &f;
        break;
      }
      if (match == nullptr && EqualFoldAscii(f.name, key)) match = &f;
    }
    // Unknown keys are skipped; since members are read in order, a later matching key overwrites
    // an earlier one.
    if (match == nullptr) continue;
    if (auto r = match->read(member.value()); !r) {
      // The error is prefixed with the field name so nested failures show their path.
      return Fail(r.error().Wrap("field " + std::string(match->name)));
    }
  }
  return {};
}

Status ReadString(const boost::json::value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return WrongKind(v, "string");
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Status ReadBool(const boost::json::value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return WrongKind(v, "bool");
  out = v.get_bool();
  return {};
}

Status ReadStringList(const boost::json::value& v, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return WrongKind(v, "array of strings");
  // Filled in a local list so that out stays unchanged when an item has the wrong kind.
  std::vector<std::string> list;
  list.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    if (!item.is_string()) return WrongKind(item, "string");
    list.emplace_back(item.get_string().data(), item.get_string().size());
  }
  out = std::move(list);
  return {};
}

Result<std::int64_t> ReadIntIn(const boost::json::value& v, std::int64_t lo, std::int64_t hi) {
  if (v.is_int64()) {
    const std::int64_t n = v.get_int64();
    if (n >= lo && n <= hi) return n;
  } else if (v.is_uint64()) {
    const std::uint64_t n = v.get_uint64();
    // A negative hi admits no unsigned value, and casting it would give a huge bound.
    if (hi >= 0 && n <= static_cast<std::uint64_t>(hi)) return static_cast<std::int64_t>(n);
  } else if (!v.is_double()) {
    return WrongKind(v, "integer");
  }
  return Fail("number " + boost::json::serialize(v) + " is not an integer in range");
}

Result<std::uint64_t> ReadUintIn(const boost::json::value& v, std::uint64_t hi) {
  if (v.is_int64()) {
    const std::int64_t n = v.get_int64();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= hi) return static_cast<std::uint64_t>(n);
  } else if (v.is_uint64()) {
    if (v.get_uint64() <= hi) return v.get_uint64();
  } else if (!v.is_double()) {
    return WrongKind(v, "integer");
  }
  return Fail("number " + boost::json::serialize(v) + " is not an integer in range");
}

std::string Indent(std::string_view src) {
  std::string out;
  out.reserve(src.size() * 2);
  std::size_t depth = 0;
  // Delaying the line break keeps empty containers on one line: {"a":[]} becomes {, then a line "
  // "a": []", then }.
  bool opened = false;  // just wrote '{' or '['; the line break waits for the first item
  const auto new_line = [&] {
    out += '\n';
    out.append(depth, ' ');
  };
  for (std::size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    // White space between tokens is dropped; white space in strings survives because strings are
    // copied whole below.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (opened && c != '}' && c != ']') {
      opened = false;
      ++depth;
      new_line();
    }
    switch (c) {
      case '"': {
        std::size_t j = i + 1;
        while (j < src.size() && src[j] != '"') j += src[j] == '\\' ? 2 : 1;
        out.append(src.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        out += c;
        opened = true;
        break;
      case '}':
      case ']':
        if (opened) {
          opened = false;
        } else {
          --depth;
          new_line();
        }
        out += c;
        break;
      case ',':
        out += c;
        new_line();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}


}  // namespace pulsevane::utils::json
