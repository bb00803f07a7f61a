// What a folder or file is and whether it may go, from the built-in tables alone: the explanation
// table first, then the folder rules, on the node and then on each ancestor, nearest first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/tree.h"
#include "core/rules/explanation.h"
#include "core/rules/rules.h"

namespace kv {

// The caller holds the tree lock and passes an id the tree holds.
std::optional<Explanation> explain_node(const Tree& tree, uint32_t id,
                                        const std::vector<ExplainEntry>& entries,
                                        const std::vector<Rule>& rules);
// The index of the first folder rule that explains the folder; nothing for a file.
std::optional<uint32_t> rule_for_dir(const Tree& tree, uint32_t id, const std::vector<Rule>& rules);
// The pretty form inside a document indented by two spaces a level; `indent` is the opening line's.
void explanation_ser(std::string& out, const Explanation& e, size_t indent);

}  // namespace kv
