// The strict JSON reader every on-disk file shares (repeated keys, trailing text and inexact numbers
// refused) and the compact writer helpers for replies and files.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses one JSON value; only whitespace may follow it. A key repeated within one object is an error.
// `repeat_ok_depth` > 0 lets keys repeat in objects at that depth (the top object's members are at
// depth 1); there the later value wins.
std::expected<Json, std::string> json_parse_strict(std::string_view text, int repeat_ok_depth = 0);

// Whether arrays and objects in the text nest at most `limit` levels deep (brackets inside strings do
// not count). Checked before parsing untrusted text: copying or writing a value recurses per level.
bool json_depth_within(std::string_view text, size_t limit);

// A pull reader over JSON text for large files read field by field without building a tree. It is as
// strict as json_parse_strict: well-formed UTF-8, no repeated key within one object, no trailing text;
// after any failure every call answers false.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Next value is an object / array: consumes the opening bracket.
  bool begin_object();
  bool begin_array();
  // Inside an object: true with the next key (repeats refused), false at the closing brace.
  bool next_key(std::string& key);
  // Inside an array: true when another element follows, false at the closing bracket.
  bool next_element();
  bool read_string(std::string& out);
  // A non-negative integer written exactly (no fraction or exponent) within range.
  bool read_u64(uint64_t& out);
  // Any value, checked as strictly as the rest.
  bool skip_value();
  // Only white space is left.
  bool at_end();
  bool failed() const { return failed_; }
  // Whether the next value opens an object / an array (white space skipped).
  bool next_is(char c);

 private:
  bool fail();
  bool begin(char open, bool object);
  void skip_ws();
  bool expect(char c);
  bool skip_number();
  bool skip_value_at(size_t depth);

  std::string_view text_;
  size_t pos_ = 0;
  bool failed_ = false;
  // Per open container: keys met so far (objects) and whether a member was read.
  struct Level {
    bool object;
    bool any = false;
    std::vector<std::string> keys;
  };
  std::vector<Level> levels_;
};

// Typed reads of one value: none when the value has another type. Integers must be written exactly
// (no fraction, no exponent, within range); a negative number is never an unsigned one.
std::optional<uint64_t> json_as_u64(const Json& v);
std::optional<int64_t> json_as_i64(const Json& v);
std::optional<uint32_t> json_as_u32(const Json& v);
std::optional<bool> json_as_bool(const Json& v);
std::optional<std::string> json_as_string(const Json& v);

// Compact form: no spaces or line breaks, shortest round-trip floats, non-finite floats as null,
// invalid UTF-8 in strings replaced by U+FFFD instead of failing.
std::string json_dump(const OrderedJson& v);
std::string json_dump(const Json& v);
// Two blanks per level, ": " after keys, UTF-8 as is, "{}" and "[]" when empty, no final line break.
std::string json_dump_pretty(const OrderedJson& v);

// A float as a JSON value: null when not finite.
OrderedJson json_f64(double v);

template <class T>
OrderedJson json_opt(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// Streaming writer of one compact object, for replies built field by field.
struct JsonObjectWriter {
  std::string out = "{";
  bool first = true;

  void key(std::string_view k);
  std::string finish() &&;
};
void json_entry_u8(JsonObjectWriter& w, std::string_view key, uint8_t v);
void json_entry_bool(JsonObjectWriter& w, std::string_view key, bool v);
void json_entry_u64(JsonObjectWriter& w, std::string_view key, uint64_t v);
void json_entry_f64(JsonObjectWriter& w, std::string_view key, double v);
void json_entry_null(JsonObjectWriter& w, std::string_view key);
// A value the reader has not got yet is written as null.
void json_entry_u64_or_null(JsonObjectWriter& w, std::string_view key, std::optional<uint64_t> v);
void json_entry_f64_or_null(JsonObjectWriter& w, std::string_view key, std::optional<double> v);

// A compact array of node ids.
std::string json_ids(const std::vector<uint32_t>& ids);

// A JSON string: quotation mark and backslash escaped, control characters as \b \t \n \f \r or
// \u00xx, everything else as plain UTF-8.
void json_write_string(std::string& out, std::string_view utf8);

}  // namespace kv
