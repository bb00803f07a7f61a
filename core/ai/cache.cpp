/*
 * Keeps explanations keyed by the lowercased path in the file ai-explain-cache.json under the data
 * folder. Loading parses the file strictly and rejects it whole if any entry is malformed; such a
 * file is renamed aside with a .bad suffix, and an empty cache is used instead. Saving creates the
 * folder and writes atomically. Put keys an entry by its matched field, while get lowercases the
 * path it is given. ai_cache_slot loads one process-wide cache on the first call.
 */
#include "core/ai/cache.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/atomic_file.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "platform/errors.h"

namespace kv {

namespace {

std::optional<Explanation> parse_entry(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Explanation e;
  // A missing field passes only when it is optional, and a field that is present but not a string
  // always fails.
  auto text = [&](const char* name, std::string& out, bool required) {
    auto it = v.find(name);
    if (it == v.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // Every field but evidence is required, and one bad field rejects the whole entry.
  if (!text("source", e.source, true) || !text("title", e.title, true) || !text("purpose", e.purpose, true) ||
      !text("delete", e.delete_, true) || !text("after", e.after, true) ||
      !text("matched", e.matched, true) || !text("evidence", e.evidence, false))
    return std::nullopt;
  auto inside = v.find("inside");
  if (inside == v.end() || !inside->is_boolean()) return std::nullopt;
  e.inside = inside->get<bool>();
  auto risk = v.find("risk");
  if (risk == v.end()) return std::nullopt;
  std::optional<Level> level;
  // Risk may be a level name, or an object whose single key is the level name with a null value.
  if (risk->is_string()) {
    level = parse_level(risk->get_ref<const std::string&>());
  } else if (risk->is_object() && risk->size() == 1 && risk->begin().value().is_null()) {
    level = parse_level(risk->begin().key());
  }
  if (!level) return std::nullopt;
  e.risk = *level;
  return e;
}

}  // namespace

std::string ai_cache_path(const std::string& data_dir) {
  return data_dir + "/ai-explain-cache.json";
}

std::string ai_cache_key(std::string_view path) {
  return to_lower_chars(path);
}

std::optional<AiCache> ai_cache_parse(std::string_view text) {
  // Keys may repeat inside "map" (the later entry wins), nowhere else.
  auto v = json_parse_strict(text, 2);
  if (!v || !v->is_object()) return std::nullopt;
  auto map = v->find("map");
  if (map == v->end() || !map->is_object()) return std::nullopt;
  AiCache cache;
  for (auto& [key, value] : map->items()) {
    auto e = parse_entry(value);
    // One malformed entry rejects the whole file, not just that key.
    if (!e) return std::nullopt;
    cache.map[key] = std::move(*e);
  }
  return cache;
}

std::string ai_cache_text(const AiCache& cache) {
  OrderedJson map = OrderedJson::object();
  for (const auto& [key, e] : cache.map) map[key] = explanation_value(e);
  OrderedJson top = OrderedJson::object();
  top["map"] = std::move(map);
  return json_dump_pretty(top);
}

AiCache ai_cache_load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unopenable file gives an empty cache and is left alone.
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  // A read error also gives an empty cache without renaming the file.
  if (in.bad()) return {};
  if (auto cache = ai_cache_parse(ss.str())) return std::move(*cache);
  // Only a file that was read but failed to parse is renamed aside, and the failure of that rename
  // is logged with errno.
  std::string bad = path + ".bad";
  if (std::rename(path.c_str(), bad.c_str()) == 0)
    log_line("ai", "the answer cache could not be read; kept it as " + bad);
  else
    log_line("ai", "the answer cache could not be read nor kept aside: " + os_error_text(errno));
  return {};
}

std::expected<void, std::string> ai_cache_save(const AiCache& cache, const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return write_file_atomic(path, ai_cache_text(cache));
}

std::optional<Explanation> ai_cache_get(const AiCache& cache, std::string_view path) {
  auto it = cache.map.find(ai_cache_key(path));
  if (it == cache.map.end()) return std::nullopt;
  return it->second;
}

void ai_cache_put(AiCache& cache, const Explanation& e) {
  // The key comes from e.matched, so a later get finds this entry only for a path that lowercases
  // to the same text.
  cache.map[ai_cache_key(e.matched)] = e;
}

AiCacheSlot& ai_cache_slot(const std::string& data_dir) {
  static AiCacheSlot slot;
  static std::once_flag loaded;
  // call_once makes the first caller's data_dir the only one ever loaded; later callers get the
  // same slot whatever folder they pass.
  std::call_once(loaded, [&] { slot.cache = ai_cache_load(ai_cache_path(data_dir)); });
  return slot;
}

}  // namespace kv
