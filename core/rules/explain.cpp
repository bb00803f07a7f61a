/*
 * Finds the built-in explanation for a tree node by trying the explanation entries first by path
 * suffix, then by name, then the folder rules. The same tests repeat on each ancestor until one
 * answers. Rule path patterns are parsed once per call and kept index-aligned with the rules. Each
 * folder's sibling and child name lists are built lazily, once, and shared by every rule tried on
 * it. The result serialises as indented JSON text.
 */
#include "core/rules/explain.h"

#include <algorithm>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/rules/installed.h"
#include "core/rules/match.h"

namespace kv {

namespace {

// One row of fallback advice. kRiskTexts is indexed by a rule's risk value, so its rows follow
// that enum's order, one row per value.
struct RiskTexts {
  std::string_view del;
  std::string_view after;
};

constexpr RiskTexts kRiskTexts[] = {
    {"可以刪。", "需要時程式會自己重建或重新下載，只是第一次會比較慢。"},
    {"建議先看一下再決定。", "裡面可能有你需要的東西；刪之前先看過。"},
    {"不建議刪。", "可能讓程式出錯或資料遺失。"},
};
// Replaces only the delete advice for rules marked no_delete; the after text still comes from the
// risk row.
constexpr std::string_view kNoDeleteText = "這裡只說明，請用該程式自己的設定或清理功能。";

// Aligns the pattern with the last components of path, with "*" standing for any one component.
// For path [users,a,cache,x] and pattern [*,x], off is 2: "*" meets cache and x meets x, so it
// matches.
bool ends_with_parts(const std::vector<std::string_view>& path,
                     const std::vector<std::string_view>& pattern) {
  if (pattern.size() > path.size()) return false;
  const size_t off = path.size() - pattern.size();
  for (size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] != "*" && pattern[i] != path[off + i]) return false;
  return true;
}

// Trailing slashes are dropped so the text splits into the same components as a path without them;
// a lone "/" is kept.
std::string lower_path_of(const Tree& t, uint32_t id) {
  std::string p = to_lower(node_path(t, id));
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The rules' path patterns, parsed once per lookup (the environment is read while parsing).
using RulePatterns = std::vector<std::vector<PathPattern>>;

// Non-folder rules get an empty list so that patterns[i] always belongs to rules[i].
RulePatterns parse_rule_patterns(const std::vector<Rule>& rules) {
  RulePatterns out;
  out.reserve(rules.size());
  for (const Rule& r : rules)
    out.push_back(r.kind == Kind::Dir ? path_patterns_parse(r.paths) : std::vector<PathPattern>{});
  return out;
}

// The first folder rule in table order whose name or path test hits and whose sibling and child
// conditions hold. Files and any path carrying the program-install flag get nothing.
std::optional<uint32_t> rule_for_dir_with(const Tree& t, uint32_t id, const std::vector<Rule>& rules,
                                          const RulePatterns& patterns) {
  const Node& n = t.nodes[id];
  if (!n.is_dir()) return std::nullopt;
  const std::string name = node_name_lower(t, id);
  const std::string path = lower_path_of(t, id);
  const auto comps = split_path_components(path, '/');
  const uint8_t flags = install_flags_of_path(path);
  if (flags & INSTALL_PROGRAM) return std::nullopt;
  std::optional<std::vector<std::string>> siblings;
  std::optional<std::vector<std::string>> kids;
  for (uint32_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    if (r.kind != Kind::Dir) continue;
    if ((flags & INSTALL_SITE_PACKAGES) && !r.allow_site_packages) continue;
    // A not_nested rule is skipped when any ancestor component (every component but the last) is
    // itself one of its names, so only the outermost such folder matches.
    if (r.not_nested && comps.size() > 1 &&
        std::any_of(comps.begin(), comps.end() - 1, [&](std::string_view c) {
          return std::find(r.names.begin(), r.names.end(), c) != r.names.end();
        }))
      continue;
    bool hit = std::find(r.names.begin(), r.names.end(), name) != r.names.end();
    // The cheap may-end-in test on the folder name runs first; full path matching runs only if
    // some pattern could end in that name.
    if (!hit) {
      const auto& pats = patterns[i];
      const bool worth = std::any_of(pats.begin(), pats.end(),
                                     [&](const PathPattern& p) { return path_pattern_may_end_in(p, name); });
      hit = worth && std::any_of(pats.begin(), pats.end(),
                                 [&](const PathPattern& p) { return path_pattern_match(p, path); });
    }
    if (!hit) continue;
    if (!r.siblings.empty() || !r.siblings_any.empty()) {
      // Sibling conditions need a parent, so the root never matches such a rule. Every listed
      // sibling must be present, plus at least one of siblings_any when that list is non-empty.
      if (n.parent == NO_NODE) continue;
      if (!siblings)
        siblings = child_names_lower(t, t.nodes[n.parent].first_child, t.nodes[n.parent].child_count);
      auto has = [&](const std::string& s) {
        return std::find(siblings->begin(), siblings->end(), s) != siblings->end();
      };
      if (!std::all_of(r.siblings.begin(), r.siblings.end(), has)) continue;
      if (!r.siblings_any.empty() && std::none_of(r.siblings_any.begin(), r.siblings_any.end(), has))
        continue;
    }
    // At least one listed child name must be present, not all of them.
    if (!r.children.empty()) {
      if (!kids) kids = child_names_lower(t, n.first_child, n.child_count);
      auto has = [&](const std::string& s) {
        return std::find(kids->begin(), kids->end(), s) != kids->end();
      };
      if (std::none_of(r.children.begin(), r.children.end(), has)) continue;
    }
    return i;
  }
  return std::nullopt;
}

// raw_value must already be JSON text; each entry but the last gets a trailing comma.
void pretty_entry(std::string& out, std::string_view pad, std::string_view key, std::string_view raw_value,
                  bool last) {
  out += pad;
  json_write_string(out, key);
  out += ": ";
  out += raw_value;
  if (!last) out += ',';
  out += '\n';
}

std::string json_text(std::string_view s) {
  std::string out;
  json_write_string(out, s);
  return out;
}

}  // namespace

// Parses the patterns for this one lookup, whereas explain_node reuses one parse across its whole
// ancestor walk.
std::optional<uint32_t> rule_for_dir(const Tree& tree, uint32_t id, const std::vector<Rule>& rules) {
  return rule_for_dir_with(tree, id, rules, parse_rule_patterns(rules));
}

std::optional<Explanation> explain_node(const Tree& t, uint32_t id, const std::vector<ExplainEntry>& entries,
                                        const std::vector<Rule>& rules) {
  // Entry patterns split once: lower-cased, split on '\' like every table path.
  std::vector<std::vector<std::vector<std::string>>> entry_patterns(entries.size());
  for (size_t e = 0; e < entries.size(); ++e)
    for (const std::string& p : entries[e].paths) {
      const std::string lower = to_lower(p);
      std::vector<std::string> parts;
      for (std::string_view piece : split_path_components(lower, '\\')) parts.emplace_back(piece);
      entry_patterns[e].push_back(std::move(parts));
    }
  const RulePatterns patterns = parse_rule_patterns(rules);

  // Walks from the node to the root. All entry path patterns are tried before any entry name, so a
  // path match in a later entry beats a name match in an earlier one. Rules run only when no entry
  // matched.
  for (uint32_t cur = id;;) {
    const std::string path = lower_path_of(t, cur);
    const auto comps = split_path_components(path, '/');
    const std::string name = node_name_lower(t, cur);
    std::optional<size_t> entry;
    for (size_t e = 0; e < entries.size() && !entry; ++e)
      for (const auto& parts : entry_patterns[e]) {
        std::vector<std::string_view> views(parts.begin(), parts.end());
        if (ends_with_parts(comps, views)) {
          entry = e;
          break;
        }
      }
    for (size_t e = 0; e < entries.size() && !entry; ++e)
      for (const std::string& n : entries[e].names)
        if (to_lower(n) == name) {
          entry = e;
          break;
        }
    std::optional<uint32_t> rule;
    if (!entry) rule = rule_for_dir_with(t, cur, rules, patterns);
    if (entry || rule) {
      Explanation x;
      x.source = "rule";
      if (entry) {
        const ExplainEntry& en = entries[*entry];
        x.title = en.title;
        x.purpose = en.purpose;
        x.delete_ = en.delete_text;
        x.after = en.after;
        x.risk = en.risk;
      } else {
        const Rule& r = rules[*rule];
        const RiskTexts& texts = kRiskTexts[static_cast<size_t>(r.risk)];
        x.title = r.title;
        x.purpose = r.explain;
        x.delete_ = r.no_delete ? kNoDeleteText : texts.del;
        x.after = texts.after;
        // The rule's risk becomes a Level by numeric value, so the two enums must list their
        // values in the same order.
        x.risk = static_cast<Level>(static_cast<uint8_t>(r.risk));
        x.evidence = r.evidence;
      }
      x.matched = node_path(t, cur);
      x.inside = cur != id;
      return x;
    }
    const uint32_t parent = t.nodes[cur].parent;
    // Stops at the root, and also whenever the parent id is not smaller than the current one, so
    // the walk always ends.
    if (parent == NO_NODE || parent >= cur) return std::nullopt;
    cur = parent;
  }
}

// Members sit at indent+2 spaces and the closing brace at indent. With indent 2, each key line
// starts with four spaces and "}" with two. The opening brace is written at the caller's current
// position.
void explanation_ser(std::string& out, const Explanation& e, size_t indent) {
  const std::string pad(indent + 2, ' ');
  out += "{\n";
  pretty_entry(out, pad, "source", json_text(e.source), false);
  pretty_entry(out, pad, "title", json_text(e.title), false);
  pretty_entry(out, pad, "purpose", json_text(e.purpose), false);
  pretty_entry(out, pad, "delete", json_text(e.delete_), false);
  pretty_entry(out, pad, "after", json_text(e.after), false);
  pretty_entry(out, pad, "risk", json_text(level_name(e.risk)), false);
  pretty_entry(out, pad, "matched", json_text(e.matched), false);
  pretty_entry(out, pad, "inside", e.inside ? "true" : "false", false);
  pretty_entry(out, pad, "evidence", json_text(e.evidence), true);
  out += std::string(indent, ' ');
  out += '}';
}

}  // namespace kv
