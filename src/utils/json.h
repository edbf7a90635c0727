#pragma once
// The JSON conventions shared by every record.
//
// Writing: field order is the caller's; strings escape '"', '\\', control
// characters, "<", ">", "&" (as \u003c, \u003e, \u0026) and U+2028/U+2029;
// invalid UTF-8 becomes \ufffd. No white space.
//
// Reading: keys match fields without regard to ASCII case (the last matching
// key wins), unknown keys are ignored, absent keys leave the field as it was,
// null leaves a scalar as it was and makes a list absent. Integers out of
// range or written with a fraction or exponent are rejected, as is a value of
// the wrong kind.

#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace pulsevane::utils::json {

// Appends s as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);

class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view v);
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // Inserts already-encoded JSON as one value.
  Writer& Raw(std::string_view json);

  void Reserve(std::size_t n) { out_.reserve(n); }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// Parses exactly one JSON value (white space around it allowed).
Result<boost::json::value> Parse(std::string_view text);

// One field of a record: its name and how to read a value into it.
struct Field {
  std::string_view name;
  std::function<Status(const boost::json::value&)> read;
};

// Reads an object into fields by the rules above. A top-level null changes
// nothing; anything else but an object fails.
Status ReadObject(const boost::json::value& v, std::span<const Field> fields);

Status ReadString(const boost::json::value& v, std::string& out);
Status ReadBool(const boost::json::value& v, bool& out);
Status ReadStringList(const boost::json::value& v, std::optional<std::vector<std::string>>& out);
Result<std::int64_t> ReadIntIn(const boost::json::value& v, std::int64_t lo, std::int64_t hi);
Result<std::uint64_t> ReadUintIn(const boost::json::value& v, std::uint64_t hi);

template <std::integral T>
Status ReadInt(const boost::json::value& v, T& out) {
  if (v.is_null()) return {};
  if constexpr (std::is_unsigned_v<T>) {
    auto r = ReadUintIn(v, std::numeric_limits<T>::max());
    if (!r) return std::unexpected(r.error());
    out = static_cast<T>(*r);
  } else {
    auto r = ReadIntIn(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!r) return std::unexpected(r.error());
    out = static_cast<T>(*r);
  }
  return {};
}

}  // namespace pulsevane::utils::json
