/*
 * Holds the shared JSON helpers: a strict parse into nlohmann::json that also rejects duplicate
 * keys, checked number conversions, dumps that survive bad UTF-8, and a hand-built object writer
 * and string escaper for output. JsonReader is a pull reader over a string_view. It moves pos_
 * forward through text_ and keeps one Level per open object or array with the keys seen there. On
 * the first error it sets failed_, after which every call returns false. A caller loops with
 * begin_object/next_key or begin_array/next_element, each loop ending when the closer is consumed,
 * then checks at_end to confirm the whole text was read.
 */
#include "core/base/json.h"

#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include "core/base/text.h"
#include "core/base/wtf8.h"

namespace kv {

// nlohmann's parser calls check for every event with the current depth. Returning true keeps every
// value, and a duplicate is only noted so the error can name it. Keys at depth repeat_ok_depth may
// repeat. For example, {"a":1,"a":2} fails with 'key "a" given twice'.
std::expected<Json, std::string> json_parse_strict(std::string_view text, int repeat_ok_depth) {
  // One key set per open object; arrays push an empty placeholder so depths line up.
  std::vector<std::unordered_set<std::string>> keys;
  std::string duplicate;
  auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // Arrays push too, so keys.back() is always the innermost open container when a key event
        // arrives.
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        // Only the first duplicate is recorded, so the message names the earliest one.
        if (!keys.empty() && duplicate.empty() && depth != repeat_ok_depth &&
            !keys.back().insert(parsed.get<std::string>()).second)
          duplicate = parsed.get<std::string>();
        break;
      case Json::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    Json v = Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/true);
    if (!duplicate.empty()) return std::unexpected("invalid JSON: key \"" + duplicate + "\" given twice");
    return v;
  } catch (const Json::exception& e) {
    // Syntax errors arrive as exceptions and get the same "invalid JSON: " prefix.
    return std::unexpected(std::string("invalid JSON: ") + e.what());
  }
}

// Counts brackets outside strings without parsing the text: with limit 2, "[[1]]" passes and
// "[[[1]]]" fails at the third bracket. A backslash skips the next byte so an escaped quote does
// not end a string, and stray closers never take the depth below zero.
bool json_depth_within(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// Accepts unsigned values and non-negative signed ones; -1, 2.5 and non-numbers give nullopt.
std::optional<uint64_t> json_as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

// An unsigned value above INT64_MAX, such as 2^63, gives nullopt instead of wrapping.
std::optional<int64_t> json_as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// 4294967296 gives nullopt; negatives already fail in json_as_u64.
std::optional<uint32_t> json_as_u32(const Json& v) {
  auto u = json_as_u64(v);
  if (u && *u <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(*u);
  return std::nullopt;
}

std::optional<bool> json_as_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::nullopt;
}

std::optional<std::string> json_as_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::string json_dump(const OrderedJson& v) {
  // Compact output (indent -1); the replace handler writes invalid UTF-8 as U+FFFD instead of
  // throwing.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_dump(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_dump_pretty(const OrderedJson& v) {
  return v.dump(2, ' ', false, Json::error_handler_t::replace);
}

OrderedJson json_f64(double v) {
  // JSON has no NaN or infinity, so those become null.
  return std::isfinite(v) ? OrderedJson(v) : OrderedJson(nullptr);
}

void JsonObjectWriter::key(std::string_view k) {
  // A comma goes before every key but the first.
  if (!first) out += ',';
  first = false;
  // Same text as a dumped string (bad UTF-8 as U+FFFD), without building a document per key.
  json_write_string(out, lossy_utf8(k));
  out += ':';
}

// Appends only the closing brace and moves the text out, so the writer is not written to
// afterwards.
std::string JsonObjectWriter::finish() && {
  out += '}';
  return std::move(out);
}

void json_entry_u8(JsonObjectWriter& w, std::string_view key, uint8_t v) {
  w.key(key);
  w.out += std::to_string(v);
}

void json_entry_bool(JsonObjectWriter& w, std::string_view key, bool v) {
  w.key(key);
  w.out += v ? "true" : "false";
}

void json_entry_u64(JsonObjectWriter& w, std::string_view key, uint64_t v) {
  w.key(key);
  w.out += std::to_string(v);
}

void json_entry_f64(JsonObjectWriter& w, std::string_view key, double v) {
  w.key(key);
  w.out += json_dump(json_f64(v));
}

// {3, 7} gives "[3,7]" and an empty list gives "[]".
std::string json_ids(const std::vector<uint32_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

void json_write_string(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void json_entry_null(JsonObjectWriter& w, std::string_view key) {
  w.key(key);
  w.out += "null";
}

void json_entry_u64_or_null(JsonObjectWriter& w, std::string_view key, std::optional<uint64_t> v) {
  if (v)
    json_entry_u64(w, key, *v);
  else
    json_entry_null(w, key);
}

void json_entry_f64_or_null(JsonObjectWriter& w, std::string_view key, std::optional<double> v) {
  if (v)
    json_entry_f64(w, key, *v);
  else
    json_entry_null(w, key);
}

}  // namespace kv

namespace kv {

namespace {

// Nesting limit shared by begin and skip_value_at, which also bounds skip_value_at's recursion.
constexpr size_t kReaderDepthLimit = 256;

// Reads exactly four hex digits at i in either case, e.g. "00e9" gives 0xE9; nullopt when fewer
// than four bytes remain or one is not hex.
std::optional<uint32_t> hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const char c = s[i + k];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<uint32_t>(c - 'A' + 10);
    else
      return std::nullopt;
  }
  return v;
}

}  // namespace

// The flag is sticky: every reading call checks failed_ first, so after one error the rest of a
// read returns false.
bool JsonReader::fail() {
  failed_ = true;
  return false;
}

void JsonReader::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // Only JSON's four whitespace bytes are skipped; a form feed stops skipping and then fails as
    // an unexpected byte.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

bool JsonReader::expect(char c) {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != c) return fail();
  ++pos_;
  return true;
}

bool JsonReader::next_is(char c) {
  if (failed_) return false;
  skip_ws();
  return pos_ < text_.size() && text_[pos_] == c;
}

bool JsonReader::begin(char open, bool object) {
  // Refuses to open a 257th level; a missing opener also marks failure.
  if (failed_ || levels_.size() >= kReaderDepthLimit || !expect(open)) return fail();
  levels_.push_back({object});
  return true;
}

bool JsonReader::begin_object() {
  return begin('{', true);
}

bool JsonReader::begin_array() {
  return begin('[', false);
}

// Returns false both at the closing brace, which pops the level and leaves failed_ unset, and on
// error, with failed_ set, so a loop ends either way and failed_ tells the two apart.
bool JsonReader::next_key(std::string& key) {
  if (failed_ || levels_.empty() || !levels_.back().object) return fail();
  Level& level = levels_.back();
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    levels_.pop_back();
    return false;
  }
  // A comma is required between members but not before the first: "{,"a":1}" fails here and
  // "{"a":1,}" fails in read_string.
  if (level.any && !expect(',')) return false;
  // A key repeated within one object fails the whole read, as in json_parse_strict.
  if (!read_string(key) || !expect(':')) return fail();
  // Objects of on-disk files are small; a linear look is cheaper than a set.
  for (const std::string& k : levels_.back().keys)
    if (k == key) return fail();
  levels_.back().keys.push_back(key);
  levels_.back().any = true;
  return true;
}

// Same contract as next_key for arrays. It returns false at ']' after popping, or on error. A true
// return leaves the element for the caller to read.
bool JsonReader::next_element() {
  if (failed_ || levels_.empty() || levels_.back().object) return fail();
  Level& level = levels_.back();
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    levels_.pop_back();
    return false;
  }
  if (level.any && !expect(',')) return false;
  level.any = true;
  return true;
}

// out is cleared, then holds the decoded bytes. Raw control bytes, invalid UTF-8, unknown escapes,
// unpaired surrogates or a missing closing quote all fail.
bool JsonReader::read_string(std::string& out) {
  if (failed_ || !expect('"')) return fail();
  out.clear();
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20) return fail();
    if (c != '\\') {
      // A run of plain bytes up to the next quote, escape or control character, checked at once.
      size_t end = pos_;
      while (end < text_.size() && text_[end] != '"' && text_[end] != '\\' &&
             static_cast<unsigned char>(text_[end]) >= 0x20)
        ++end;
      const std::string_view run = text_.substr(pos_, end - pos_);
      // A run ends only at an ASCII byte or the text's end, so it never splits a valid multibyte
      // character.
      if (!is_valid_utf8(run)) return fail();
      out.append(run);
      pos_ = end;
      continue;
    }
    if (++pos_ >= text_.size()) return fail();
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto u = hex4(text_, pos_);
        if (!u) return fail();
        pos_ += 4;
        // Surrogates only in pairs, as the document reader wants them.
        std::u16string units(1, static_cast<char16_t>(*u));
        if (*u >= 0xDC00 && *u <= 0xDFFF) return fail();
        if (*u >= 0xD800 && *u <= 0xDBFF) {
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return fail();
          auto lo = hex4(text_, pos_ + 2);
          if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return fail();
          pos_ += 6;
          units += static_cast<char16_t>(*lo);
        }
        wtf8_push_utf16(out, units);
        break;
      }
      default:
        return fail();
    }
  }
  // Reaching the end of text without a closing quote fails.
  return fail();
}

// Consumes one number by JSON's grammar without converting it: "0" and "-1.5e+3" pass, while "01",
// "1.", ".5" and "-" fail.
bool JsonReader::skip_number() {
  const size_t start = pos_;
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  const auto digits = [&] {
    const size_t from = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ - from;
  };
  const size_t int_start = pos_;
  const size_t n = digits();
  if (n == 0 || (n > 1 && text_[int_start] == '0')) return fail();
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (digits() == 0) return fail();
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) return fail();
  }
  return pos_ > start;
}

// Accepts only a plain digit string: "-0", "1.0" and "1e3" fail even though their values are
// whole.
bool JsonReader::read_u64(uint64_t& out) {
  if (failed_) return false;
  skip_ws();
  const size_t start = pos_;
  if (!skip_number()) return false;
  const std::string_view num = text_.substr(start, pos_ - start);
  if (num.find_first_of("-.eE") != std::string_view::npos) return fail();
  uint64_t v = 0;
  for (char c : num) {
    const auto d = static_cast<uint64_t>(c - '0');
    // The overflow test comes before multiplying: 18446744073709551615 is accepted, and
    // 18446744073709551616 fails on its last digit.
    if (v > (UINT64_MAX - d) / 10) return fail();
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// depth counts the levels already open; at the limit a further object or array fails instead of
// recursing.
bool JsonReader::skip_value_at(size_t depth) {
  if (failed_) return false;
  skip_ws();
  if (pos_ >= text_.size()) return fail();
  const char c = text_[pos_];
  std::string scratch;
  if (c == '{' || c == '[') {
    if (depth >= kReaderDepthLimit) return fail();
    if (c == '{') {
      if (!begin_object()) return false;
      while (next_key(scratch))
        if (!skip_value_at(depth + 1)) return false;
    } else {
      if (!begin_array()) return false;
      while (next_element())
        if (!skip_value_at(depth + 1)) return false;
    }
    return !failed_;
  }
  if (c == '"') return read_string(scratch);
  for (std::string_view word : {"true", "false", "null"}) {
    if (text_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
  }
  // Any other start is tried as a number, so an unknown byte fails in skip_number.
  return skip_number();
}

bool JsonReader::skip_value() {
  // Counting starts at the number of open levels, so a skipped value inside an object already
  // being read shares the same 256 limit.
  return skip_value_at(levels_.size());
}

bool JsonReader::at_end() {
  // True only when no level is open, nothing failed and only whitespace remains: "{}x" read as one
  // object is not at end.
  if (failed_ || !levels_.empty()) return false;
  skip_ws();
  return pos_ == text_.size();
}

}  // namespace kv
