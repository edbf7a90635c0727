/*
 * Tests the JSON helpers: the escaping done by AppendString, the compact output of Writer in call
 * order, and reading an object into a record. ReadRec parses the text and passes it to ReadObject
 * with one Field per key. Each Field's lambda writes into the Rec it captures. The Accepted cases
 * show which fields a text changes and which it leaves alone, and the Rejected cases need only a
 * failure.
 */
#include "utils/json_read.h"

#include <gtest/gtest.h>

#include <array>

namespace pulsevane::utils::json {
namespace {

// AppendString appends the quoted and escaped form to out, so starting from an empty string gives
// exactly the JSON string.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JsonWriteTest, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"Umlaut ü and € and 😀", "\"Umlaut ü and € and 😀\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.in;
}

TEST(JsonWriteTest, KeepsFieldOrderWithoutWhiteSpace) {
  Writer w;
  // Values come out in call order, with commas between siblings and no white space; Raw inserts
  // its text unchanged.
  w.BeginObject().Key("z").Int(-1).Key("a").BeginArray().String("x").Uint(2).Bool(true).Null().EndArray();
  w.Key("m").BeginObject().EndObject().Key("r").Raw("[1]").EndObject();
  EXPECT_EQ(w.Str(), R"({"z":-1,"a":["x",2,true,null],"m":{},"r":[1]})");
}

struct Rec {
  std::uint16_t small = 0;
  std::int64_t big = 0;
  std::string text;
  bool flag = false;
  std::optional<std::vector<std::string>> list;
};

Status ReadRec(std::string_view text, Rec& r) {
  auto v = Parse(text);
  if (!v) return std::unexpected(v.error());
  // Each Field pairs a key name with a reader that writes into r; a reader that fails makes
  // ReadRec fail, as the Rejected cases show.
  const std::array<Field, 5> fields{{
      {"Small", [&](const auto& x) { return ReadInt(x, r.small); }},
      {"Big", [&](const auto& x) { return ReadInt(x, r.big); }},
      {"Text", [&](const auto& x) { return ReadString(x, r.text); }},
      {"Flag", [&](const auto& x) { return ReadBool(x, r.flag); }},
      {"List", [&](const auto& x) { return ReadStringList(x, r.list); }},
  }};
  return ReadObject(*v, fields);
}

TEST(JsonReadTest, Accepted) {
  struct Case {
    const char* name;
    const char* in;
    std::uint16_t small;
    std::int64_t big;
    const char* text;
    bool flag;
    std::optional<std::vector<std::string>> list;
  };
  const std::vector<std::string> old{"old"};
  // Keys match without regard to case, and the last match wins. A null or absent key leaves a
  // scalar unchanged, while a null list becomes nullopt and an empty array becomes an empty list.
  const std::vector<Case> cases{
      {"keys without regard to case", R"({"small":10,"BIG":-5,"tExT":"a","flag":true})", 10, -5, "a", true, old},
      {"unknown keys ignored", R"({"Other":[1,{}],"Small":1})", 1, 7, "keep", false, old},
      {"absent keys keep values", R"({})", 3, 7, "keep", false, old},
      {"null keeps scalars, drops list", R"({"Small":null,"Text":null,"List":null})", 3, 7, "keep", false, {}},
      {"empty list is present", R"({"List":[]})", 3, 7, "keep", false, std::vector<std::string>{}},
      {"range ends", R"({"Small":65535,"Big":-9223372036854775808})", 65535, INT64_MIN, "keep", false, old},
      {"last matching key wins", R"({"small":1,"Small":2,"SMALL":3})", 3, 7, "keep", false, old},
      {"top-level null changes nothing", "null", 3, 7, "keep", false, old},
      {"white space around", " \n{\"Small\" : 4}\t", 4, 7, "keep", false, old},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same values (3, 7, "keep", false, {"old"}), so the expected
    // values show exactly what the text changed.
    Rec r{3, 7, "keep", false, old};
    auto ok = ReadRec(c.in, r);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(r.small, c.small);
    EXPECT_EQ(r.big, c.big);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.flag, c.flag);
    EXPECT_EQ(r.list, c.list);
  }
}

TEST(JsonReadTest, Rejected) {
  // Integers must fit the field's type and carry no fraction or exponent, even 5.0 or 1e1. Types
  // must match exactly, and the top level must be an object or null. Trailing text, a cut object
  // and empty input fail, and so does a string holding invalid UTF-8.
  const char* cases[] = {
      R"({"Small":65536})",
      R"({"Small":-1})",
      R"({"Small":5.5})",
      R"({"Small":5.0})",
      R"({"Small":1e1})",
      R"({"Big":9223372036854775808})",
      R"({"Big":100000000000000000000})",
      R"({"Small":"5"})",
      R"({"Small":true})",
      R"({"Text":5})",
      R"({"Flag":"true"})",
      R"({"List":"a"})",
      R"({"List":["a",1]})",
      R"({"List":{}})",
      R"([])",
      R"("text")",
      R"({"Small":1} x)",
      R"({"Small":1)",
      R"()",
      "{\"Text\":\"\xff\"}",
  };
  for (const char* in : cases) {
    Rec r;
    EXPECT_FALSE(ReadRec(in, r)) << in;
  }
}

}  // namespace
}  // namespace pulsevane::utils::json
