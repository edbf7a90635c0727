#pragma once
// Reading JSON by the conventions shared by every record: keys match fields
// without regard to ASCII case (the last matching key wins), unknown keys are
// ignored, absent keys leave the field as it was, null leaves a scalar as it
// was and makes a list absent. Integers out of range or written with a
// fraction or exponent are rejected, as is a value of the wrong kind.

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
#include "utils/json.h"

namespace pulsevane::utils::json {

// Parses exactly one JSON value (white space around it allowed).
Result<boost::json::value> Parse(std::string_view text);

// Parse for text that another program may have written: inside strings, each
// invalid UTF-8 sequence (a maximal ill-formed subpart, as Unicode counts
// them) and each \u escape of an unpaired surrogate reads as U+FFFD instead
// of failing. Everything else is as strict as Parse.
Result<boost::json::value> ParseReplacingInvalid(std::string_view text);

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
