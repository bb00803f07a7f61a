// The envelope the picture and video fingerprint caches share: a JSON object keyed by exact path text,
// read whole or not at all, and written back in the same shape.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "core/base/json.h"

namespace kv {

// Every member of `obj` through `parse(value) -> optional<Entry>`; none when `obj` is not an object or
// any one member does not parse.
template <class Entry, class Parse>
std::optional<std::unordered_map<std::string, Entry>> json_path_map_parse(const Json& obj, Parse parse) {
  if (!obj.is_object()) return std::nullopt;
  std::unordered_map<std::string, Entry> out;
  for (const auto& [key, value] : obj.items()) {
    auto entry = parse(value);
    if (!entry) return std::nullopt;
    out.emplace(key, std::move(*entry));
  }
  return out;
}

// Appends `{"key":entry,...}`, each entry by `write(out, entry)`; members `keep(key, entry)` refuses are
// left out.
template <class Map, class Write, class Keep>
void json_path_map_write(std::string& out, const Map& map, Write write, Keep keep) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, entry] : map) {
    if (!keep(key, entry)) continue;
    if (!first) out.push_back(',');
    first = false;
    json_write_string(out, key);
    out.push_back(':');
    write(out, entry);
  }
  out.push_back('}');
}

template <class Map, class Write>
void json_path_map_write(std::string& out, const Map& map, Write write) {
  json_path_map_write(out, map, write, [](const auto&, const auto&) { return true; });
}

}  // namespace kv
