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
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned c = b(0);
  std::size_t n = 0;
  unsigned min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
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

std::unexpected<Error> WrongKind(const boost::json::value& v, std::string_view want) {
  return Fail("cannot read JSON " + std::string(KindName(v)) + " as " + std::string(want));
}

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
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

void AppendString(std::string& out, std::string_view s) {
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

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

Result<boost::json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Fail("invalid JSON: " + ec.message());
  return v;
}

Status ReadObject(const boost::json::value& v, std::span<const Field> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return WrongKind(v, "object");
  for (const auto& member : v.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
      if (match == nullptr && EqualFoldAscii(f.name, key)) match = &f;
    }
    if (match == nullptr) continue;
    if (auto r = match->read(member.value()); !r) {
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

}  // namespace pulsevane::utils::json
