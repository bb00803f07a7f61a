// The AI side of the one-item explanation (`explain_item`): the answer cached for the item's path and
// the AI choice, written as its "ai", "aiEnabled" and "aiProvider" members.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/ai/prefs.h"
#include "core/base/json.h"
#include "core/rules/explanation.h"

namespace kv {

struct AiItemFields {
  std::optional<Explanation> ai;
  bool enabled = false;              // switched on and a provider chosen
  std::optional<Provider> provider;  // shown even while switched off
};

// Reads the AI choice, then the answer cache; call it while holding the tree lock (tree lock first).
AiItemFields ai_item_fields(std::string_view path, const std::string& data_dir);
void ai_item_fields_json(JsonObjectWriter& w, const AiItemFields& f);

}  // namespace kv
