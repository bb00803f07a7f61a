/*
 * Gathers the AI members of one item's explanation: the process-wide AI choice, then the answer
 * cached for the path, read under that data folder's cache-slot lock, and writes them into an open
 * JSON object.
 */
#include "core/ai/item.h"

#include <mutex>

#include "core/ai/cache.h"

namespace kv {

AiItemFields ai_item_fields(std::string_view path, const std::string& data_dir) {
  AiPrefs prefs = current_ai_prefs(data_dir);
  AiItemFields f;
  // Enabled only with a provider chosen: enabled true with no provider gives false.
  f.enabled = prefs.enabled && prefs.provider.has_value();
  f.provider = prefs.provider;
  AiCacheSlot& slot = ai_cache_slot(data_dir);
  std::lock_guard<std::mutex> g(slot.lock);
  f.ai = ai_cache_get(slot.cache, path);
  return f;
}

void ai_item_fields_json(JsonObjectWriter& w, const AiItemFields& f) {
  w.key("ai");
  w.out += f.ai ? explanation_json(*f.ai) : std::string("null");
  json_entry_bool(w, "aiEnabled", f.enabled);
  ai_provider_entry_json(w, "aiProvider", f.provider);
}

}  // namespace kv
