// Every answer a provider gave, by the lower-cased path of the folder it explains: in memory for the
// process (one slot, loaded on first use) and in "ai-explain-cache.json" in the data folder.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/rules/explanation.h"

namespace kv {

struct AiCache {
  std::map<std::string, Explanation> map;
};

std::string ai_cache_path(const std::string& data_dir);
// The key: lower case character by character, so "É"/"é" and a word-final "Σ" key alike.
std::string ai_cache_key(std::string_view path);

// None when the text breaks the file's rules (then the whole file counts as empty).
std::optional<AiCache> ai_cache_parse(std::string_view text);
// The pretty file text.
std::string ai_cache_text(const AiCache& cache);
// Empty on any failure. A file that reads but does not parse is first moved aside to
// "ai-explain-cache.json.bad" (replacing an older one), so its paid answers are not overwritten.
AiCache ai_cache_load(const std::string& path);
std::expected<void, std::string> ai_cache_save(const AiCache& cache, const std::string& path);

std::optional<Explanation> ai_cache_get(const AiCache& cache, std::string_view path);
// Stored under its `matched` path; replaces an older answer there.
void ai_cache_put(AiCache& cache, const Explanation& e);

// The process-wide cache. Loaded once from `data_dir` by the first caller; lock `lock` to use
// `cache`. Take a tree lock before it, never while holding it.
struct AiCacheSlot {
  std::mutex lock;
  AiCache cache;
};
AiCacheSlot& ai_cache_slot(const std::string& data_dir);

}  // namespace kv
