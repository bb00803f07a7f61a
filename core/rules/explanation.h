// The answer about one folder, from the built-in tables or from an AI provider, and its JSON form
// (the compact reply object and the value the answer cache writes pretty).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/rules/rules.h"

namespace kv {

// "safe", "review", "keep"
std::string_view explanation_level_name(Level l);
std::optional<Level> parse_level(std::string_view name);

struct Explanation {
  std::string source;  // "rule", or the provider's stored name
  std::string title;
  std::string purpose;
  std::string delete_;
  std::string after;
  Level risk = Level::Review;
  std::string matched;  // the path the answer is about
  bool inside = false;  // taken from a matching ancestor
  std::string evidence;
  bool operator==(const Explanation&) const = default;
};

// The nine members in field order.
OrderedJson explanation_value(const Explanation& e);
// Compact text of explanation_value.
std::string explanation_json(const Explanation& e);

}  // namespace kv
