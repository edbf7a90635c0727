// The JSON reader and the configuration record: the text a user's settings
// arrive as (POST /config) and are stored as. What is read writes back as
// text that reads back the same, and writes the same again.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "fuzz_support.h"
#include "utils/json_read.h"

namespace json = pulsevane::utils::json;
namespace config = pulsevane::config;

namespace {

// The field readers on their own, over whatever the object holds.
void ReadAllKinds(const boost::json::value& v) {
  std::string s;
  bool b = false;
  std::optional<std::vector<std::string>> list;
  std::int8_t i8 = 0;
  std::uint16_t u16 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  const json::Field fields[] = {
      {"s", [&](const boost::json::value& x) { return json::ReadString(x, s); }},
      {"b", [&](const boost::json::value& x) { return json::ReadBool(x, b); }},
      {"l", [&](const boost::json::value& x) { return json::ReadStringList(x, list); }},
      {"i8", [&](const boost::json::value& x) { return json::ReadInt(x, i8); }},
      {"u16", [&](const boost::json::value& x) { return json::ReadInt(x, u16); }},
      {"i64", [&](const boost::json::value& x) { return json::ReadInt(x, i64); }},
      {"u64", [&](const boost::json::value& x) { return json::ReadInt(x, u64); }},
  };
  (void)json::ReadObject(v, fields);
  if (auto r = json::ReadIntIn(v, -5, 5)) PV_FUZZ_CHECK(*r >= -5 && *r <= 5);
  if (auto r = json::ReadUintIn(v, 7)) PV_FUZZ_CHECK(*r <= 7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = json::Parse(text)) ReadAllKinds(*v);

  config::Config c = config::DefaultAppConfig();
  if (!config::FromJson(text, c)) return 0;
  const std::string written = config::ToJson(c);
  config::Config back{};
  const auto reread = config::FromJson(written, back);
  PV_FUZZ_CHECK(reread.has_value());
  PV_FUZZ_CHECK(back == c);
  PV_FUZZ_CHECK(config::ToJson(back) == written);
  auto copy = config::DeepCopy(c);
  PV_FUZZ_CHECK(copy.has_value() && *copy == c);
  return 0;
}
