/*
 * Maps risk levels to and from their JSON names. It also builds an explanation's JSON object, with
 * nine members in declaration order, whose compact text is the reply form.
 */
#include "core/rules/explanation.h"

#include <array>

namespace kv {

namespace {
constexpr std::array<std::string_view, 3> kLevels = {"safe", "review", "keep"};
}

// Indexes by the level's numeric value, so Level's values run 0 to 2 in kLevels' order.
std::string_view explanation_level_name(Level l) {
  return kLevels[static_cast<size_t>(l)];
}

// Exact, case-sensitive match; any other text gives nothing.
std::optional<Level> parse_level(std::string_view name) {
  for (size_t i = 0; i < kLevels.size(); ++i)
    if (kLevels[i] == name) return static_cast<Level>(i);
  return std::nullopt;
}

OrderedJson explanation_value(const Explanation& e) {
  OrderedJson j = OrderedJson::object();
  j["source"] = e.source;
  j["title"] = e.title;
  j["purpose"] = e.purpose;
  j["delete"] = e.delete_;
  j["after"] = e.after;
  j["risk"] = explanation_level_name(e.risk);
  j["matched"] = e.matched;
  j["inside"] = e.inside;
  j["evidence"] = e.evidence;
  return j;
}

std::string explanation_json(const Explanation& e) {
  return json_dump(explanation_value(e));
}

}  // namespace kv
