/*
 * Turns the rule groups found in a tree into suggestion rows and their JSON reply. node_av_probe
 * finds the antivirus folders of the root's mount point once, and suggestion_skip then answers for
 * each node whether it stays out, together with its keep tag. suggestion_rows copies each group's
 * rule fields and adds the freed and shared figures once hard-link counts exist; suggestions_json
 * writes the rows with the ready flag and the counting job's progress.
 */
#include "core/rules/suggest.h"

#include <algorithm>

#include "core/base/json.h"
#include "core/rules/protection.h"
#include "core/scan/volumes.h"

namespace kv {

namespace {

void entry_text(JsonObjectWriter& w, std::string_view key, std::string_view text) {
  w.key(key);
  json_write_string(w.out, text);
}

// An absent value is written as null, so the page can tell figures not yet counted from zero.
void entry_opt(JsonObjectWriter& w, std::string_view key, const std::optional<uint64_t>& v) {
  w.key(key);
  w.out += v ? std::to_string(*v) : "null";
}

}  // namespace

AvProbe node_av_probe(const Tree& t, const std::string& mount) {
  AvProbe probe;
  if (t.nodes.empty()) return probe;
  const std::string root = node_name(t, 0);
  std::vector<std::string> tops{""};
  if (!mount.empty() && mount != "/") tops.push_back(protect_normalize(mount));
  // A root that is itself an antivirus folder makes every node skipped, so the suffix lookups are
  // not needed.
  if (is_av_folder(root, tops)) {
    probe.root_is_av = true;
    return probe;
  }
  // For the "/" mount the suffixes are looked up with no prefix; for any other mount they are
  // appended to the mount text as given, not to the normalised form used above.
  std::string base = mount == "/" ? "" : mount;
  for (std::string_view s : kAvFolderSuffixes)
    if (auto id = find_path(t, base + std::string(s))) probe.av_ids.push_back(*id);
  return probe;
}

AvProbe node_av_probe(const Tree& t) {
  if (t.nodes.empty()) return {};
  // The mount point is derived from the root node's name; an empty tree gives an empty probe that
  // skips nothing.
  return node_av_probe(t, volume_key(node_name(t, 0)));
}

// av_ids is searched linearly; a root flagged as antivirus skips every id before the tag is even
// looked at.
bool suggestion_skip(const AvProbe& probe, const TagMap& tags, uint32_t id) {
  if (probe.root_is_av) return true;
  if (auto it = tags.find(id); it != tags.end() && it->second == TAG_KEEP) return true;
  return std::find(probe.av_ids.begin(), probe.av_ids.end(), id) != probe.av_ids.end();
}

std::vector<SuggestionRow> suggestion_rows(const std::vector<RuleGroup>& groups,
                                           const std::vector<Rule>& rules,
                                           const std::map<std::string, HonestCounts>* honest) {
  std::vector<SuggestionRow> out;
  out.reserve(groups.size());
  for (const RuleGroup& g : groups) {
    const Rule& r = rules[g.rule];
    SuggestionRow row;
    row.id = r.id;
    row.title = r.title;
    row.risk = r.risk;
    row.explain = r.explain;
    row.evidence = r.evidence;
    row.no_delete = r.no_delete;
    row.link = r.link;
    row.total = g.bytes;
    row.count = g.ids.size();
    // Without counts, or for a rule missing from them, freed and shared stay empty and are written
    // as null.
    if (honest && !honest->empty()) {
      if (auto it = honest->find(r.id); it != honest->end()) {
        // Clamped so shared cannot wrap below zero: total 100 with freed 130 gives freed 100 and
        // shared 0.
        row.freed = std::min(row.total, it->second.freed);
        row.shared = row.total - *row.freed;
        row.estimated = it->second.estimated;
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::string suggestions_json(const std::vector<SuggestionRow>& rows, const HonestStatus& status, bool ready) {
  std::string out = std::string("{\"ready\":") + (ready ? "true" : "false") + ",\"groups\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const SuggestionRow& r = rows[i];
    if (i) out += ',';
    JsonObjectWriter w;
    entry_text(w, "id", r.id);
    entry_text(w, "title", r.title);
    entry_text(w, "risk", risk_name(r.risk));
    entry_text(w, "explain", r.explain);
    entry_opt(w, "freed", r.freed);
    entry_opt(w, "shared", r.shared);
    json_entry_bool(w, "estimated", r.estimated);
    entry_text(w, "evidence", r.evidence);
    json_entry_bool(w, "noDelete", r.no_delete);
    entry_text(w, "link", r.link);
    json_entry_u64(w, "total", r.total);
    json_entry_u64(w, "count", r.count);
    out += std::move(w).finish();
  }
  out += "],\"honest\":{\"running\":";
  out += status.running ? "true" : "false";
  out += ",\"done\":" + std::to_string(status.done) + ",\"total\":" + std::to_string(status.total) + "}}";
  return out;
}

}  // namespace kv
