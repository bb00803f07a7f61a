// The programs a clean-up rule's folder belongs to, and which of them run now: the delete plan asks the
// user to close them first.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

// (program name, label) pairs of a rule id, in table order; none for other ids.
std::vector<std::pair<std::string_view, std::string_view>> tool_processes_for_rule(std::string_view rule_id);

// The labels of the rules' programs among the running names, each once, in rule and table order. A
// running name matches when, lower-cased, it is the program name or that name with a version after it
// (python3, python3.11).
std::vector<std::string> running_tools(const std::vector<std::string>& rule_ids,
                                       const std::vector<std::string>& running);

}  // namespace kv
