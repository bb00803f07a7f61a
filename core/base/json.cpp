#include "core/base/json.h"

#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

namespace kv {

std::expected<Json, std::string> json_parse_strict(std::string_view text, int repeat_ok_depth) {
  // One key set per open object; arrays push an empty placeholder so depths line up.
  std::vector<std::unordered_set<std::string>> keys;
  std::string duplicate;
  auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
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
    return std::unexpected(std::string("invalid JSON: ") + e.what());
  }
}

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

std::optional<uint64_t> json_as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<int64_t> json_as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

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
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_dump(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_dump_pretty(const OrderedJson& v) {
  return v.dump(2, ' ', false, Json::error_handler_t::replace);
}

OrderedJson json_f64(double v) {
  return std::isfinite(v) ? OrderedJson(v) : OrderedJson(nullptr);
}

void JsonObjectWriter::key(std::string_view k) {
  if (!first) out += ',';
  first = false;
  out += json_dump(OrderedJson(std::string(k)));
  out += ':';
}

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

}  // namespace kv
