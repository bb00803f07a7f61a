/*
 * Maps clean-up rule ids to the programs whose folders they cover, and finds which of those
 * programs are running now. tool_processes_for_rule filters the fixed table by rule id.
 * running_tools lower-cases the running names once, then tests each rule's programs against them
 * with matches and collects every label a single time.
 */
#include "core/ops/tools.h"

#include <algorithm>

#include "core/base/text.h"

namespace kv {

namespace {

struct Tool {
  std::string_view rule;
  std::string_view program;
  std::string_view label;
};

// Program names are lower-case because running names are lowered before matching. A program may
// sit under several rules, and two programs can share a label, as python and pythonw do.
constexpr Tool kTools[] = {
    {"unity", "unity", "Unity"},
    {"unity", "unity hub", "Unity Hub"},
    {"unity-global", "unity", "Unity"},
    {"unity-global", "unity hub", "Unity Hub"},
    {"dev-caches", "node", "Node.js"},
    {"dev-caches", "code", "VS Code"},
    {"node-modules", "node", "Node.js"},
    {"node-modules", "code", "VS Code"},
    {"browser-cache", "chrome", "Chrome"},
    {"browser-cache", "msedge", "Edge"},
    {"browser-cache", "brave", "Brave"},
    {"browser-cache", "firefox", "Firefox"},
    {"pycache", "python", "Python"},
    {"pycache", "pythonw", "Python"},
    {"python-venv", "python", "Python"},
    {"python-venv", "pythonw", "Python"},
    {"rust-target", "cargo", "Cargo"},
    {"rust-target", "rustc", "Rust 編譯器"},
    {"rust-target", "rust-analyzer", "rust-analyzer"},
};

// The running name must start with the program, and any rest must begin with a digit and hold only
// digits and dots. So python3.11 matches python, but pythonw does not, which is why pythonw has
// its own row.
bool matches(std::string_view running, std::string_view program) {
  if (!running.starts_with(program)) return false;
  std::string_view rest = running.substr(program.size());
  if (rest.empty()) return true;
  if (rest.front() < '0' || rest.front() > '9') return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

std::vector<std::pair<std::string_view, std::string_view>> tool_processes_for_rule(std::string_view rule_id) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const Tool& t : kTools)
    if (t.rule == rule_id) out.emplace_back(t.program, t.label);
  return out;
}

std::vector<std::string> running_tools(const std::vector<std::string>& rule_ids,
                                       const std::vector<std::string>& running) {
  std::vector<std::string> lower;
  lower.reserve(running.size());
  for (const std::string& r : running) lower.push_back(to_lower(r));
  std::vector<std::string> labels;
  for (const std::string& id : rule_ids) {
    for (auto [program, label] : tool_processes_for_rule(id)) {
      bool running_now =
          std::any_of(lower.begin(), lower.end(), [&](const std::string& r) { return matches(r, program); });
      // Labels are deduplicated, so Python appears once even when it comes from both pycache and
      // python-venv, or from both python and pythonw.
      if (running_now && std::find(labels.begin(), labels.end(), label) == labels.end())
        labels.emplace_back(label);
    }
  }
  return labels;
}

}  // namespace kv
