#include "core/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kv {
namespace {

TEST(JsonStrict, RefusesWhatALenientReaderWouldAccept) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "repeated key"},
      {R"({"x":{"a":1,"b":2,"a":3}})", "repeated key in a nested object"},
      {R"([{"a":1},{"b":1,"b":2}])", "repeated key inside an array element"},
      {R"({"a":1} x)", "trailing text"},
      {R"({"a":1}{})", "a second value"},
      {R"({"a":1,})", "trailing comma"},
      {"", "empty text"},
      {R"({"a":"\xff"})", "invalid UTF-8 in a string"},
  };
  for (const auto& c : cases) EXPECT_FALSE(json_parse_strict(c.text).has_value()) << c.why;
}

TEST(JsonDepth, CountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    size_t limit;
    bool within;
  } cases[] = {
      {"{}", 1, true},
      {"{\"a\":[1]}", 1, false},
      {"{\"a\":[1]}", 2, true},
      {"{\"a\":\"[[[[\"}", 1, true},    // brackets inside a string do not count
      {"{\"a\":\"\\\"[[\"}", 1, true},  // nor after an escaped quotation mark
      {"[[],[],[]]", 2, true},          // siblings are not deeper
      {std::string(65, '[') + std::string(65, ']'), 64, false},
      {std::string(64, '[') + std::string(64, ']'), 64, true},
      {"]]]][", 1, true},  // stray closers never make room below zero
  };
  for (const auto& c : cases) EXPECT_EQ(json_depth_within(c.text, c.limit), c.within) << c.text;
}

TEST(JsonStrict, AcceptsSameKeyInSiblingObjectsAndSurroundingWhitespace) {
  auto v = json_parse_strict(" \n{\"a\":{\"k\":1},\"b\":{\"k\":2},\"c\":[{\"k\":3},{\"k\":4}]}\t\r\n ");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(json_as_u64((*v)["b"]["k"]), 2u);
  EXPECT_EQ(json_as_u64((*v)["c"][1]["k"]), 4u);
}

TEST(JsonStrict, TypedReadsDemandExactValues) {
  auto num = [](const char* text) { return json_parse_strict(text).value(); };
  EXPECT_EQ(json_as_u64(num("0")), 0u);
  EXPECT_EQ(json_as_u64(num("18446744073709551615")), std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(json_as_u64(num("18446744073709551616")));  // past u64: read as a float by the parser
  EXPECT_FALSE(json_as_u64(num("-1")));
  EXPECT_FALSE(json_as_u64(num("1.0")));
  EXPECT_FALSE(json_as_u64(num("1.5")));
  EXPECT_FALSE(json_as_u64(num("1e3")));
  EXPECT_FALSE(json_as_u64(num("\"5\"")));
  EXPECT_FALSE(json_as_u64(num("null")));
  EXPECT_FALSE(json_as_u64(num("true")));

  EXPECT_EQ(json_as_i64(num("-9223372036854775808")), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(json_as_i64(num("9223372036854775807")), std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(json_as_i64(num("9223372036854775808")));
  EXPECT_FALSE(json_as_i64(num("-2.0")));

  EXPECT_EQ(json_as_u32(num("4294967295")), 4294967295u);
  EXPECT_FALSE(json_as_u32(num("4294967296")));

  EXPECT_EQ(json_as_bool(num("false")), false);
  EXPECT_FALSE(json_as_bool(num("null")));
  EXPECT_FALSE(json_as_bool(num("0")));
  EXPECT_EQ(json_as_string(num("\"\\u00e9\"")), "\xc3\xa9");
  EXPECT_FALSE(json_as_string(num("1")));
}

TEST(JsonWrite, CompactOrderedShortestFloatsAndNullForNonFinite) {
  OrderedJson o;
  o["z"] = 1;
  o["a"] = json_f64(0.1);
  o["n"] = json_f64(std::nan(""));
  o["i"] = json_f64(-std::numeric_limits<double>::infinity());
  o["s"] = "a\"b\n";
  o["bad"] = std::string("x\xffy");
  EXPECT_EQ(json_dump(o), R"({"z":1,"a":0.1,"n":null,"i":null,"s":"a\"b\n","bad":"x)"
                          "\xef\xbf\xbd"
                          R"(y"})");
  auto back = json_parse_strict(json_dump(json_f64(1.0 / 3.0)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get<double>(), 1.0 / 3.0);
}

TEST(JsonWrite, EntryWriterSeparatesEntries) {
  JsonObjectWriter w;
  json_entry_u8(w, "k", 0);
  json_entry_bool(w, "b", true);
  json_entry_u64(w, "big", 18446744073709551615ull);
  json_entry_f64(w, "f", 2.5);
  json_entry_f64(w, "nan", std::nan(""));
  EXPECT_EQ(std::move(w).finish(), R"({"k":0,"b":true,"big":18446744073709551615,"f":2.5,"nan":null})");
  EXPECT_EQ(JsonObjectWriter{}.finish(), "{}");
}

// The pull reader accepts exactly what the strict document reader accepts.
TEST(JsonReader, AgreesWithTheStrictReader) {
  const char* cases[] = {
      R"({"a":[1,2.5,-3e2,true,false,null,"x\u00e9\ud83d\ude00"],"b":{}})",
      "  [ ]  ",
      R"({"a":1,"a":2})",
      R"({"a":{"b":1,"b":1}})",
      R"([1,])",
      R"({"a":1,})",
      R"([01])",
      R"([1.])",
      R"([tru])",
      R"(["\ud800"])",
      R"(["\x"])",
      "[\"a\tb\"]",
      "[\"\xff\"]",
      "[\"\xed\xa0\x80\"]",
      "[\"\xf0\x9f\x98\x80\"]",
      R"({"a":1} x)",
      R"({"a" 1})",
      R"([1 2])",
      "",
      "[",
  };
  for (const char* text : cases) {
    JsonReader r(text);
    const bool pulled = r.skip_value() && r.at_end();
    EXPECT_EQ(pulled, json_parse_strict(text).has_value()) << text;
  }
}

TEST(JsonReader, ReadsTypedValuesAndRefusesInexactNumbers) {
  JsonReader r(R"({"n":18446744073709551615,"s":"a\"\/b"})");
  std::string key, s;
  uint64_t n = 0;
  ASSERT_TRUE(r.begin_object() && r.next_key(key) && r.read_u64(n));
  EXPECT_EQ(n, 18446744073709551615ull);
  ASSERT_TRUE(r.next_key(key) && r.read_string(s));
  EXPECT_EQ(s, "a\"/b");
  EXPECT_FALSE(r.next_key(key));
  EXPECT_TRUE(r.at_end());
  for (const char* text : {"18446744073709551616", "5.0", "5e0", "-1", "\"5\""}) {
    JsonReader bad(text);
    EXPECT_FALSE(bad.read_u64(n)) << text;
    EXPECT_TRUE(bad.failed());
  }
  // Nesting is bounded: deep input fails instead of exhausting the stack.
  const std::string deep(100000, '[');
  JsonReader d(deep);
  EXPECT_FALSE(d.skip_value());
}

}  // namespace
}  // namespace kv
