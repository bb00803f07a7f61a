/*
 * Matches clean-up rules against the scanned tree. rules_match walks folders depth-first from a
 * start node with an explicit stack of frames. Each frame carries inherited state: install flags,
 * bits of file rules whose under names appear among the ancestors, bits of not_nested folder rules
 * named above, and depth. Each folder child is tested against folder rules picked by name or by
 * the last component of their path patterns. The first accepted rule records the folder or its
 * contents instead of descending, while files are picked by extension or glob. Path patterns
 * parsed from rule entries are compared against lower-cased paths, and the groups come back sorted
 * by size.
 */
#include "core/rules/match.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "core/base/text.h"
#include "core/rules/installed.h"
#include "platform/mounts.h"
#include "platform/sysdirs.h"

namespace kv {

namespace {

bool ascii_only(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The lower-cased display text of a name; most names are ASCII and skip the full mapping.
void lower_name_into(const Tree& t, uint32_t id, std::string& out) {
  std::string_view bytes = node_name_bytes(t, id);
  out.clear();
  // Names with no byte of 0x80 or above are lowered byte by byte ('A'..'Z' plus 32); any other
  // name goes through the full conversion.
  if (ascii_only(bytes)) {
    out.reserve(bytes.size());
    for (char c : bytes) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  } else {
    out = to_lower(name_to_string(bytes));
  }
}

// Trailing slashes are trimmed except for a lone "/", so a folder path compares equal to pattern
// text.
std::string lower_path(const Tree& t, uint32_t id) {
  std::string p = to_lower(node_path(t, id));
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool is_at_or_above(std::string_view p, std::string_view dir) {
  // Otherwise true when p equals dir or is a '/'-bounded prefix: "/home" is above "/home/u" but
  // not "/homes".
  if (p.empty()) return true;  // the root "/"
  return dir.starts_with(p) && (dir.size() == p.size() || dir[p.size()] == '/');
}

// An absolute pattern may never name "/", a mount point, or a folder holding a home or system folder:
// matching would offer far more than the kind of space it stands for.
bool absolute_is_safe(const std::string& p) {
  if (p.empty() || p == "/") return false;
  const SystemDirs dirs = system_dirs();
  std::vector<std::string> guarded = dirs.os;
  guarded.insert(guarded.end(), dirs.programs.begin(), dirs.programs.end());
  guarded.push_back(dirs.users);
  // Only the home folder is lower-cased here; the other lists are compared as system_dirs returns
  // them.
  if (!dirs.home.empty()) guarded.push_back(to_lower(dirs.home));
  for (const std::string& d : guarded)
    if (is_at_or_above(p, d)) return false;
  // When the mount table cannot be read, mount points are not checked.
  if (auto mounts = read_mountinfo()) {
    for (const MountEntry& m : *mounts)
      if (to_lower(m.mount_point) == p) return false;
  }
  return true;
}

std::vector<std::string> split_owned(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (std::string_view piece : split_path_components(s, sep)) out.emplace_back(piece);
  return out;
}

// Home patterns must cover the whole path component for component, where "*" matches any one
// component.
bool parts_match_whole(const std::vector<std::string>& parts, std::string_view lower) {
  const auto comps = split_path_components(lower, '/');
  if (comps.size() != parts.size()) return false;
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i] != "*" && parts[i] != comps[i]) return false;
  return true;
}

// Suffix patterns compare against the last parts.size() components. Parts {"node_modules"} match
// "/a/b/node_modules", {"*","cache"} needs two or more components, and empty parts match every
// path.
bool parts_match_end(const std::vector<std::string>& parts, std::string_view lower) {
  const auto comps = split_path_components(lower, '/');
  if (comps.size() < parts.size()) return false;
  const size_t off = comps.size() - parts.size();
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i] != "*" && parts[i] != comps[off + i]) return false;
  return true;
}

// One pending folder of the walk. under holds bits of file rules whose under list names an
// ancestor; nested holds bits of not_nested folder rules whose names appear among the ancestors;
// flags holds the install flags.
struct Frame {
  uint64_t under = 0;
  uint32_t id = 0;
  uint8_t flags = 0;
  uint64_t nested = 0;
  uint32_t depth = 0;  // components of the folder's path, for the system-folder test near the root
};

// Per-name masks: bit k for the k-th rule of its kind whose list holds the name.
using MaskMap = std::unordered_map<std::string, uint64_t>;

uint64_t mask_of(const MaskMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

// "%name%" entries: "temp" means private_tmpdir, any other name is looked up as written and then
// upper-cased. A missing or non-UTF-8 value drops the entry.
std::optional<PathPattern> path_pattern_parse(std::string_view entry) {
  if (entry.starts_with('%')) {
    size_t close = entry.find('%', 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string name(entry.substr(1, close - 1));
    std::string rest(entry.substr(close + 1));
    std::optional<std::string> value;
    if (name == "temp") {
      value = private_tmpdir();
    } else {
      const char* v = std::getenv(name.c_str());
      if (!v) {
        std::string upper = name;
        for (char& c : upper)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        v = std::getenv(upper.c_str());
      }
      if (v && is_valid_utf8(v)) value = v;
    }
    if (!value) return std::nullopt;
    // Example: "%home%\.cache" with HOME "/home/u/" becomes "/home/u" + "/.cache", then
    // "/home/u/.cache".
    std::replace(rest.begin(), rest.end(), '\\', '/');
    std::string text = *value;
    while (!text.empty() && text.back() == '/') text.pop_back();
    text = to_lower(text + rest);
    while (!text.empty() && text.back() == '/') text.pop_back();
    // A result that is not absolute, or that names a folder at or above a guarded one, gives no
    // pattern.
    if (text.empty() || text.front() != '/' || !absolute_is_safe(text)) return std::nullopt;
    PathPattern p;
    p.type = PathPattern::Type::Absolute;
    p.text = std::move(text);
    return p;
  }
  // "~" or "~\...": the home folder's components, then the rest split on '\'. A home inside a
  // system folder gives no pattern.
  if (entry.starts_with("~\\") || entry == "~") {
    const SystemDirs dirs = system_dirs();
    if (dirs.home.empty() || in_system_folder(dirs.home)) return std::nullopt;
    PathPattern p;
    p.type = PathPattern::Type::Home;
    p.parts = split_owned(to_lower(dirs.home), '/');
    for (std::string& part : split_owned(entry.substr(1), '\\')) p.parts.push_back(std::move(part));
    return p;
  }
  // Any other entry is a suffix split on '\', e.g. "cache\*" gives {"cache","*"}.
  PathPattern p;
  p.type = PathPattern::Type::Suffix;
  p.parts = split_owned(entry, '\\');
  return p;
}

std::vector<PathPattern> path_patterns_parse(const std::vector<std::string>& entries) {
  std::vector<PathPattern> out;
  for (const std::string& e : entries)
    if (auto p = path_pattern_parse(e)) out.push_back(std::move(*p));
  return out;
}

bool path_pattern_match(const PathPattern& p, std::string_view lower) {
  switch (p.type) {
    case PathPattern::Type::Absolute: {
      while (lower.size() > 1 && lower.back() == '/') lower.remove_suffix(1);
      return lower == p.text;
    }
    case PathPattern::Type::Suffix:
      return parts_match_end(p.parts, lower);
    case PathPattern::Type::Home:
      return parts_match_whole(p.parts, lower);
  }
  return false;
}

bool path_patterns_match_node(const std::vector<PathPattern>& patterns, const Tree& tree, uint32_t id) {
  if (patterns.empty()) return false;
  const std::string lower = lower_path(tree, id);
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const PathPattern& p) { return path_pattern_match(p, lower); });
}

// Whether a folder named name could be the last component this pattern matches; empty parts or a
// last part of "*" allow any name.
bool path_pattern_may_end_in(const PathPattern& p, std::string_view name) {
  if (p.type == PathPattern::Type::Absolute) {
    size_t slash = p.text.rfind('/');
    return std::string_view(p.text).substr(slash == std::string::npos ? 0 : slash + 1) == name;
  }
  return p.parts.empty() || p.parts.back() == "*" || p.parts.back() == name;
}

// Iterative glob that backtracks to the last '*': '?' takes one character and '*' any run. Trace
// "*.log" on "a.log": '*' sets mark 0, '.' fails on 'a', the retry moves the mark to 1, then
// ".log" matches to the end.
bool glob_match(std::string_view pat, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == '?' || (pat[p] != '*' && pat[p] == name[n]))) {
      ++p;
      ++n;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

// Children occupy the contiguous id range first..first+count, clipped to the node count; removed
// nodes are skipped.
std::vector<std::string> child_names_lower(const Tree& t, uint32_t first, uint32_t count) {
  std::vector<std::string> out;
  if (first == NO_NODE) return out;
  const uint64_t end = std::min<uint64_t>(uint64_t{first} + count, t.nodes.size());
  std::string name;
  for (uint64_t c = first; c < end; ++c) {
    if (t.nodes[c].removed()) continue;
    lower_name_into(t, static_cast<uint32_t>(c), name);
    out.push_back(name);
  }
  return out;
}

// Same range as child_names_lower, also dropping nodes the skip callback rejects (a null callback
// skips none).
std::vector<uint32_t> rule_children(const Tree& t, uint32_t first, uint32_t count,
                                    const std::function<bool(uint32_t)>& skip) {
  std::vector<uint32_t> out;
  if (first == NO_NODE) return out;
  const uint64_t end = std::min<uint64_t>(uint64_t{first} + count, t.nodes.size());
  for (uint64_t c = first; c < end; ++c) {
    auto id = static_cast<uint32_t>(c);
    if (!t.nodes[id].removed() && !(skip && skip(id))) out.push_back(id);
  }
  return out;
}

// Trailing slashes are dropped first, then only the text after the last '/' is kept, so a name
// holding slashes yields its final component.
std::string node_leaf_name(const Tree& t, uint32_t id) {
  std::string s = node_name_lower(t, id);
  while (!s.empty() && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::vector<uint32_t> dir_rule_indices(const std::vector<Rule>& rules) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < rules.size(); ++i)
    if (rules[i].kind == Kind::Dir) out.push_back(i);
  return out;
}

std::vector<uint32_t> file_rule_indices(const std::vector<Rule>& rules) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < rules.size(); ++i)
    if (rules[i].kind == Kind::File) out.push_back(i);
  return out;
}

std::vector<RuleGroup> rules_match(const Tree& t, uint32_t start, const std::vector<Rule>& rules,
                                   uint64_t now, const std::function<bool(uint32_t)>& skip) {
  // An out-of-range start gives no groups.
  if (start >= t.nodes.size()) return {};
  std::vector<RuleGroup> groups(rules.size());
  for (uint32_t i = 0; i < rules.size(); ++i) groups[i].rule = i;

  std::vector<std::vector<PathPattern>> patterns;
  patterns.reserve(rules.size());
  for (const Rule& r : rules) patterns.push_back(path_patterns_parse(r.paths));
  const auto dirs = dir_rule_indices(rules);
  const auto files = file_rule_indices(rules);
  // Each kind's rules are numbered 0..63 as bits of a uint64_t mask; a 65th rule could not have a
  // bit, so the run aborts.
  if (dirs.size() > 64 || files.size() > 64) {
    std::fprintf(stderr, "rules_match: more than 64 rules of one kind (%zu dir, %zu file)\n", dirs.size(),
                 files.size());
    std::abort();
  }

  // Name lookups turned into bit masks once per run, so a folder or file costs a few hash lookups.
  MaskMap dir_by_name, nested_by_name, dir_by_last, under_by_name, file_by_ext;
  // Folder rules with a pattern whose parts are empty or end in "*" can match a folder of any
  // name, so they are candidates for every folder.
  uint64_t dir_any_location = 0;
  for (size_t k = 0; k < dirs.size(); ++k) {
    const Rule& r = rules[dirs[k]];
    for (const std::string& n : r.names) {
      dir_by_name[n] |= uint64_t{1} << k;
      if (r.not_nested) nested_by_name[n] |= uint64_t{1} << k;
    }
    for (const PathPattern& p : patterns[dirs[k]]) {
      // An absolute pattern is indexed by its last component, e.g. "/home/u/.cache" under
      // ".cache".
      if (p.type == PathPattern::Type::Absolute) {
        size_t slash = p.text.rfind('/');
        dir_by_last[p.text.substr(slash == std::string::npos ? 0 : slash + 1)] |= uint64_t{1} << k;
      } else if (p.parts.empty() || p.parts.back() == "*") {
        dir_any_location |= uint64_t{1} << k;
      } else {
        dir_by_last[p.parts.back()] |= uint64_t{1} << k;
      }
    }
  }
  uint64_t file_glob_rules = 0;
  for (size_t k = 0; k < files.size(); ++k) {
    const Rule& r = rules[files[k]];
    for (const std::string& e : r.exts) file_by_ext[e] |= uint64_t{1} << k;
    for (const std::string& u : r.under) under_by_name[u] |= uint64_t{1} << k;
    if (!r.globs.empty()) file_glob_rules |= uint64_t{1} << k;
  }

  auto add = [&](uint32_t rule, uint32_t id) {
    groups[rule].ids.push_back(id);
    groups[rule].bytes += t.nodes[id].size;
  };
  // A min_age_days of 0 turns the test off; otherwise mtime plus days × 86400 must not pass now,
  // so 30 days needs mtime ≤ now − 2592000.
  auto old_enough = [&](const Rule& r, uint32_t id) {
    return r.min_age_days == 0 || uint64_t{t.nodes[id].mtime} + uint64_t{r.min_age_days} * 86400 <= now;
  };

  const std::string start_path = node_path(t, start);
  std::vector<Frame> stack;
  // The start folder's flags come from its whole path, since the walk adds only one step per level
  // after it.
  stack.push_back({0, start, install_flags_of_path(start_path), 0,
                   static_cast<uint32_t>(split_path_components(start_path, '/').size())});

  std::string cname;
  // For children of node 0 the grandparent name is the second-to-last component of node 0's own
  // name; it stays empty for a one-component root.
  std::string root_parent;
  {
    std::string root = node_name_lower(t, 0);
    while (!root.empty() && root.back() == '/') root.pop_back();
    auto parts = split_path_components(root, '/');
    if (parts.size() >= 2) root_parent = std::string(parts[parts.size() - 2]);
  }

  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    const Node& fn = t.nodes[f.id];
    // A removed or skipped folder is dropped with its whole subtree, and a folder with no children
    // ends here.
    if (fn.removed() || (skip && skip(f.id))) continue;
    if (fn.first_child == NO_NODE) continue;

    const std::string fname = node_leaf_name(t, f.id);
    const std::string pname = fn.parent == NO_NODE ? root_parent : node_leaf_name(t, fn.parent);
    // Both are built on demand, at most once per folder, and shared by all its children.
    std::optional<std::unordered_set<std::string>> siblings;
    std::optional<std::string> fpath;

    const uint64_t end = std::min<uint64_t>(uint64_t{fn.first_child} + fn.child_count, t.nodes.size());
    for (uint64_t c64 = fn.first_child; c64 < end; ++c64) {
      const auto c = static_cast<uint32_t>(c64);
      const Node& cn = t.nodes[c];
      if (cn.removed() || (skip && skip(c))) continue;
      lower_name_into(t, c, cname);

      if (cn.is_dir()) {
        // Flags only accumulate downward: once inside a program or site-packages, every deeper
        // folder keeps the flag.
        uint8_t flags = f.flags | install_flags_step(pname, fname, cname);
        // Near the root a folder may be one of the system's own folders: nothing inside them is offered.
        if (f.depth < 3 && !(flags & INSTALL_PROGRAM) && in_system_folder(lower_path(t, c)))
          flags |= INSTALL_PROGRAM;
        uint64_t by_name = mask_of(dir_by_name, cname);
        // Rules already hit by name are left out of by_location, so they skip the path test;
        // location candidates must still match a pattern against the full path.
        uint64_t by_location = (mask_of(dir_by_last, cname) | dir_any_location) & ~by_name;
        std::optional<std::string> cpath;
        bool accepted = false;
        // Visits set bits lowest first, which is rule order within the kind; the first rule that
        // passes every check claims the folder and ends the loop.
        for (uint64_t candidates = by_name | by_location; candidates && !accepted;
             candidates &= candidates - 1) {
          const int k = __builtin_ctzll(candidates);
          const uint32_t ri = dirs[k];
          const Rule& r = rules[ri];
          const uint64_t bit = uint64_t{1} << k;
          if (!(by_name & bit)) {
            if (!cpath) cpath = lower_path(t, c);
            bool hit = std::any_of(patterns[ri].begin(), patterns[ri].end(),
                                   [&](const PathPattern& p) { return path_pattern_match(p, *cpath); });
            if (!hit) continue;
          }
          // Inside an installed program no folder rule applies; inside site-packages only rules
          // that allow it apply.
          if (flags & INSTALL_PROGRAM) continue;
          if ((flags & INSTALL_SITE_PACKAGES) && !r.allow_site_packages) continue;
          // A not_nested rule does not fire below an ancestor that carries one of its names.
          if (f.nested & bit) continue;
          // Every name in siblings must sit beside the folder, and at least one name in
          // siblings_any must too.
          if (!r.siblings.empty() || !r.siblings_any.empty()) {
            if (!siblings) {
              auto names = child_names_lower(t, fn.first_child, fn.child_count);
              siblings.emplace(names.begin(), names.end());
            }
            if (!r.siblings.empty() &&
                !std::all_of(r.siblings.begin(), r.siblings.end(),
                             [&](const std::string& s) { return siblings->contains(s); }))
              continue;
            if (!r.siblings_any.empty() &&
                std::none_of(r.siblings_any.begin(), r.siblings_any.end(),
                             [&](const std::string& s) { return siblings->contains(s); }))
              continue;
          }
          // At least one listed name must be among the folder's own children.
          if (!r.children.empty()) {
            auto kids = child_names_lower(t, cn.first_child, cn.child_count);
            if (std::none_of(r.children.begin(), r.children.end(),
                             [&](const std::string& s) { return contains(kids, s); }))
              continue;
          }
          accepted = true;
          // A contents rule adds each surviving child that meets min_size and age instead of the
          // folder itself. Either way, an accepted folder is not descended.
          if (r.contents) {
            for (uint32_t g : rule_children(t, cn.first_child, cn.child_count, skip))
              if (t.nodes[g].size >= r.min_size && old_enough(r, g)) add(ri, g);
          } else {
            add(ri, c);
          }
        }
        // Unclaimed folders are descended unless they are reparse points. The new frame adds this
        // name's under and nested bits.
        if (!accepted && !(cn.flags & FLAG_REPARSE)) {
          stack.push_back({f.under | mask_of(under_by_name, cname), c, flags,
                           f.nested | mask_of(nested_by_name, cname), f.depth + 1});
        }
        continue;
      }

      // A file: by extension or by a whole-name glob.
      size_t dot = cname.rfind('.');
      // The extension is whatever follows the last dot: "archive.tar.gz" gives "gz", and a name
      // with no dot gives an empty one.
      const std::string ext = dot == std::string::npos ? std::string() : cname.substr(dot + 1);
      uint64_t candidates = mask_of(file_by_ext, ext);
      // Globs are tried only for glob rules the extension did not already select.
      for (uint64_t g = file_glob_rules & ~candidates; g; g &= g - 1) {
        const int k = __builtin_ctzll(g);
        const Rule& r = rules[files[k]];
        if (std::any_of(r.globs.begin(), r.globs.end(),
                        [&](const std::string& p) { return glob_match(p, cname); }))
          candidates |= uint64_t{1} << k;
      }
      // File checks use the parent frame's flags. The first rule that passes takes the file and
      // breaks, so each file lands in at most one group.
      for (; candidates; candidates &= candidates - 1) {
        const int k = __builtin_ctzll(candidates);
        const uint32_t ri = files[k];
        const Rule& r = rules[ri];
        if (f.flags & INSTALL_PROGRAM) continue;
        if (cn.size < r.min_size) continue;
        if ((f.flags & INSTALL_SITE_PACKAGES) && !r.allow_site_packages) continue;
        // An under rule needs one of its names among the ancestors, as recorded in the parent
        // frame's bits.
        if (!r.under.empty() && !(f.under & (uint64_t{1} << k))) continue;
        if (!patterns[ri].empty()) {
          // For files, the patterns are matched against the parent folder's path, not the file's
          // own.
          if (!fpath) fpath = lower_path(t, f.id);
          if (std::none_of(patterns[ri].begin(), patterns[ri].end(),
                           [&](const PathPattern& p) { return path_pattern_match(p, *fpath); }))
            continue;
        }
        // A rule with paths but none parsed (an unset variable) never matches by location.
        if (!r.paths.empty() && patterns[ri].empty()) continue;
        if (!old_enough(r, c)) continue;
        add(ri, c);
        break;
      }
    }
  }

  // Within each group, larger items come first and ties keep walk order. Empty groups are then
  // dropped and the rest sorted by total bytes, while each group's rule still indexes into rules.
  for (RuleGroup& g : groups)
    std::stable_sort(g.ids.begin(), g.ids.end(),
                     [&](uint32_t a, uint32_t b) { return t.nodes[a].size > t.nodes[b].size; });
  std::erase_if(groups, [](const RuleGroup& g) { return g.ids.empty(); });
  std::stable_sort(groups.begin(), groups.end(),
                   [](const RuleGroup& a, const RuleGroup& b) { return a.bytes > b.bytes; });
  return groups;
}

}  // namespace kv
