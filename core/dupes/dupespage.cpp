/*
 * Turns a finished duplicate search into what the page shows. dupes_split_program separates groups
 * the user can thin out from groups mostly made of copies other software needs, using a per-node
 * class byte. dupes_group_page resolves one page of groups against the current tree. The JSON
 * writers and the status and line texts format the groups, the progress counters and the totals
 * for the client.
 */
#include "core/dupes/dupespage.h"

#include <fmt/format.h>

#include "core/base/json.h"

namespace kv {

namespace {

bool is_locked(const std::vector<uint8_t>& class_map, uint32_t id) {
  // Ids beyond the class map count as unlocked.
  return id < class_map.size() && class_map[id] != 0;
}

uint64_t wasted_sum(const std::vector<DupeGroup>& groups) {
  uint64_t sum = 0;
  for (const DupeGroup& g : groups) sum += g.wasted;
  return sum;
}

}  // namespace

DupesSplit dupes_split_program(const std::vector<DupeGroup>& groups, const std::vector<uint8_t>& class_map) {
  DupesSplit out;
  for (const DupeGroup& g : groups) {
    std::vector<uint32_t> unlocked, locked;
    // Sorts each copy by its class byte and keeps the order within each side.
    for (uint32_t id : g.ids) (is_locked(class_map, id) ? locked : unlocked).push_back(id);
    DupeGroup next{{}, locked, g.size, 0};
    // With two or more unlocked copies, unlocked ids come first and waste counts only their
    // extras. Four copies with one locked give size × 2. Otherwise the group goes to program with
    // its original order and size × (n − 1) waste: three copies with two locked give size × 2.
    if (unlocked.size() >= 2) {
      next.ids = unlocked;
      next.ids.insert(next.ids.end(), locked.begin(), locked.end());
      next.wasted = g.size * (unlocked.size() - 1);
      out.user.push_back(std::move(next));
    } else {
      next.ids = g.ids;
      next.wasted = g.size * (g.ids.size() - 1);
      out.program.push_back(std::move(next));
    }
  }
  group_sort_wasted(out.user);
  group_sort_wasted(out.program);
  return out;
}

std::string_view locked_kind_text(const std::vector<uint8_t>& class_map, uint32_t id) {
  // Maps class bytes 1 to 3 to fixed texts. Any other value, or an id beyond the map, yields
  // empty.
  if (id >= class_map.size()) return {};
  switch (class_map[id]) {
    case 1:
      return "開發工具的快取或套件";
    case 2:
      return "已安裝的程式或系統";
    case 3:
      return "專案的版本紀錄";
    default:
      return {};
  }
}

bool node_gone(const Tree& tree, uint32_t id) {
  for (uint32_t cur = id; cur != NO_NODE && cur < tree.size(); cur = tree.nodes[cur].parent) {
    if (tree.nodes[cur].removed()) return true;
    // The walk only climbs toward smaller ids, so a parent chain that loops or points down cannot
    // make it spin forever.
    if (tree.nodes[cur].parent != NO_NODE && tree.nodes[cur].parent >= cur) break;  // malformed chain
  }
  return false;
}

std::vector<DupesPageGroup> dupes_group_page(const std::vector<DupeGroup>& groups, uint64_t offset,
                                             uint64_t limit, const Tree& tree,
                                             const std::vector<uint8_t>& class_map) {
  std::vector<DupesPageGroup> page;
  if (offset >= groups.size()) return page;
  // Clamped to the list: with 10 groups, offset 8 and limit 5, end is 10.
  const uint64_t end = offset + std::min<uint64_t>(limit, groups.size() - offset);
  for (uint64_t gi = offset; gi < end; ++gi) {
    const DupeGroup& g = groups[gi];
    DupesPageGroup entry;
    for (uint32_t id : g.ids)
      if (tree.has(id) && !node_gone(tree, id)) entry.rows.push_back(list_row(tree, id));
    // Copies deleted since the search are left out, and a group with fewer than two left is
    // skipped. A page can therefore hold fewer than limit groups.
    if (entry.rows.size() < 2) continue;
    entry.size = g.size;
    entry.wasted = g.wasted;
    entry.locked = g.locked;
    // locked_why lines up index for index with locked.
    for (uint32_t id : g.locked) entry.locked_why.emplace_back(locked_kind_text(class_map, id));
    page.push_back(std::move(entry));
  }
  return page;
}

void json_string_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    json_write_string(out, items[i]);
  }
  out += ']';
}

std::string dupes_groups_json(const std::vector<DupesPageGroup>& page) {
  std::string out = "[";
  for (size_t i = 0; i < page.size(); ++i) {
    const DupesPageGroup& g = page[i];
    if (i) out += ',';
    JsonObjectWriter w;
    json_entry_u64(w, "size", g.size);
    json_entry_u64(w, "wasted", g.wasted);
    w.key("rows");
    row_list_json(w.out, g.rows);
    w.key("locked");
    w.out += json_ids(g.locked);
    w.key("lockedWhy");
    json_string_list(w.out, g.locked_why);
    out += std::move(w).finish();
  }
  out += ']';
  return out;
}

DupesTotals dupes_totals(const DupesSplit& split, double elapsed_ms) {
  // The totals of the user's groups fill groups and wasted; those of the program groups fill the
  // program fields.
  return {elapsed_ms, split.user.size(), wasted_sum(split.user), split.program.size(),
          wasted_sum(split.program)};
}

std::string dupes_status_json(bool running, const DupesProgress& p,
                              const std::optional<DupesTotals>& totals) {
  JsonObjectWriter w;
  json_entry_bool(w, "running", running);
  // Each counter is loaded on its own, so values can come from slightly different moments while
  // workers run.
  json_entry_u8(w, "stage", p.stage.load());
  json_entry_u64(w, "doneBytes", p.done_bytes.load());
  json_entry_u64(w, "totalBytes", p.total_bytes.load());
  json_entry_u64(w, "readBytes", p.read_bytes.load());
  json_entry_u64(w, "cacheHits", p.cache_hits.load());
  // Result fields are null until the job has totals.
  json_entry_f64_or_null(w, "elapsedMs", totals ? std::optional(totals->elapsed_ms) : std::nullopt);
  json_entry_u64_or_null(w, "groups", totals ? std::optional(totals->groups) : std::nullopt);
  json_entry_u64_or_null(w, "wasted", totals ? std::optional(totals->wasted) : std::nullopt);
  json_entry_u64_or_null(w, "programGroups", totals ? std::optional(totals->program_groups) : std::nullopt);
  json_entry_u64_or_null(w, "programWasted", totals ? std::optional(totals->program_wasted) : std::nullopt);
  return std::move(w).finish();
}

std::string dupes_line_text(const DupesTotals& t, uint64_t read_bytes, uint64_t cache_hits) {
  return fmt::format("{} groups + {} program-copy groups, read {:.2f} GB, {} cache hits, {:.0f} ms", t.groups,
                     t.program_groups, static_cast<double>(read_bytes) / 1073741824.0, cache_hits,
                     t.elapsed_ms);
}

}  // namespace kv
