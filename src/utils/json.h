#pragma once
// The JSON conventions shared by every record.
//
// Writing: field order is the caller's; strings escape '"', '\\', control
// characters, "<", ">", "&" (as \u003c, \u003e, \u0026) and U+2028/U+2029;
// invalid UTF-8 becomes \ufffd. No white space.
//
// Reading is in utils/json_read.h, so that writers do not pull in a JSON
// parser.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pulsevane::utils::json {

// Compact JSON in, one member or element per line out, one space of indent
// per level and no prefix; empty objects and arrays stay "{}" and "[]".
// White space outside strings is dropped.
std::string Indent(std::string_view src);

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
  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }
  // Empties the text written so far and keeps its buffer, for output that
  // leaves in pieces: what is written next goes on where the text ended.
  void Clear() { out_.clear(); }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

}  // namespace pulsevane::utils::json
