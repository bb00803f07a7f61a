/*
 * Turns similar-media groupings into what the page shows, and writes results and job status as
 * JSON. sim_result_rows counts totals over every group but keeps rows only for the first
 * kSimGroupsShown groups and their first kSimRowsShown members, taking names, folders and paths
 * from the tree and skipping members that are no longer live. picture_sequence_part makes the same
 * cut for numbered sequences. The writers build JSON text piece by piece: array_json joins
 * per-item strings, and sim_status_json writes the shared status head, then the result or null.
 */
#include "core/dupes/simresult.h"

#include <fmt/format.h>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/dupes/simimages.h"
#include "core/views/tags.h"

namespace kv {

namespace {

// Names come from the file system, so they go through lossy_utf8 before being written as a JSON
// string.
void entry_string(JsonObjectWriter& w, std::string_view key, std::string_view text) {
  w.key(key);
  json_write_string(w.out, lossy_utf8(text));
}

std::string row_json(const SimRow& r) {
  JsonObjectWriter w;
  json_entry_u64(w, "id", r.id);
  entry_string(w, "name", r.name);
  entry_string(w, "folder", r.folder);
  entry_string(w, "path", r.path);
  json_entry_u64(w, "size", r.size);
  json_entry_u64(w, "mtime", r.mtime);
  json_entry_u64(w, "width", r.width);
  json_entry_u64(w, "height", r.height);
  json_entry_f64(w, "duration", r.duration);
  json_entry_bool(w, "kept", r.kept);
  return std::move(w).finish();
}

std::string sequence_json(const SimSequenceRow& s) {
  JsonObjectWriter w;
  entry_string(w, "folder", s.folder);
  entry_string(w, "pattern", s.pattern);
  json_entry_u64(w, "count", s.count);
  json_entry_u64(w, "bytes", s.bytes);
  json_entry_u64(w, "firstId", s.first_id);
  entry_string(w, "firstPath", s.first_path);
  return std::move(w).finish();
}

// In the tree and neither removed itself nor inside a removed folder.
bool live_node(const Tree& tree, uint32_t id) {
  // Walks from the node up through its parents until NO_NODE. Any step that is missing from the
  // tree or marked removed makes the node not live. has() is checked before nodes[at] is read.
  for (uint32_t at = id; at != NO_NODE; at = tree.nodes[at].parent)
    if (!tree.has(at) || tree.nodes[at].removed()) return false;
  return true;
}

// Each item is written with `write`, and the pieces are joined with commas inside brackets. An
// empty vector gives "[]", and {3, 0} with to_string gives "[3,0]".
template <class T, class Write>
std::string array_json(const std::vector<T>& items, Write write) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out += write(items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

SimMember picture_member(const MediaHash& m) {
  // The fields follow SimMember's order (size, id, mtime, width, height), and the trailing
  // duration is 0 because pictures have none.
  return {m.size, m.id, m.mtime, m.width, m.height, 0};
}

SimSequencePart picture_sequence_part(const MediaSequences& found, const std::vector<MediaHash>& items) {
  SimSequencePart part;
  // The count, files and bytes cover every sequence; only the rows stop at kSimSequencesShown. A
  // row's id and path come from its sequence's first member, which is an index into items.
  part.count = found.sequences.size();
  for (const MediaSequence& s : found.sequences) {
    part.files += s.members.size();
    part.bytes += s.bytes;
    if (part.rows.size() < kSimSequencesShown) {
      const MediaHash& first = items[s.members.front()];
      part.rows.push_back({s.folder, s.pattern, s.members.size(), s.bytes, first.id, first.path});
    }
  }
  return part;
}

SimMediaResult sim_result_rows(const Tree& tree, const std::vector<std::vector<SimMember>>& groups,
                               SimSequencePart sequences, uint64_t files) {
  SimMediaResult r;
  r.files = files;
  r.total_groups = groups.size();
  // total_files counts every member of every group, including members dropped below for not being
  // live.
  for (const auto& g : groups) r.total_files += g.size();
  const size_t shown = std::min(groups.size(), kSimGroupsShown);
  for (size_t gi = 0; gi < shown; ++gi) {
    const auto& g = groups[gi];
    // One entry per shown group, so more lines up with groups by position. A group of 130 gives 30
    // and a group of 40 gives 0.
    r.more.push_back(g.size() > kSimRowsShown ? g.size() - kSimRowsShown : 0);
    // The row list is added before its members are checked. A group whose shown members are all
    // gone still appears as an empty list, which keeps groups aligned with more.
    std::vector<SimRow>& rows = r.groups.emplace_back();
    for (size_t k = 0; k < std::min(g.size(), kSimRowsShown); ++k) {
      const SimMember& m = g[k];
      if (!live_node(tree, m.id)) continue;
      const Node& n = tree.nodes[m.id];
      SimRow row;
      row.name = node_name(tree, m.id);
      // A node without a parent keeps an empty folder.
      if (n.parent != NO_NODE) row.folder = node_path(tree, n.parent);
      row.path = node_path(tree, m.id);
      row.size = m.size;
      row.duration = m.duration;
      row.id = m.id;
      row.mtime = m.mtime;
      row.width = m.width;
      row.height = m.height;
      row.kept = is_kept(tree, m.id);
      rows.push_back(std::move(row));
    }
  }
  r.sequences = std::move(sequences.rows);
  r.seq_count = sequences.count;
  r.seq_files = sequences.files;
  r.seq_bytes = sequences.bytes;
  return r;
}

std::string sim_media_result_json(const std::optional<SimMediaResult>& result) {
  // An absent result is written as JSON null, for example before a job has finished.
  if (!result) return "null";
  const SimMediaResult& r = *result;
  JsonObjectWriter w;
  json_entry_u64(w, "files", r.files);
  w.key("groups");
  w.out += array_json(r.groups, [](const std::vector<SimRow>& g) { return array_json(g, row_json); });
  w.key("more");
  w.out += array_json(r.more, [](uint64_t v) { return std::to_string(v); });
  json_entry_u64(w, "totalGroups", r.total_groups);
  json_entry_u64(w, "totalFiles", r.total_files);
  w.key("sequences");
  w.out += array_json(r.sequences, sequence_json);
  json_entry_u64(w, "seqCount", r.seq_count);
  json_entry_u64(w, "seqFiles", r.seq_files);
  json_entry_u64(w, "seqBytes", r.seq_bytes);
  return std::move(w).finish();
}

void sim_status_head_json(JsonObjectWriter& w, const SimStatusHead& s) {
  json_entry_bool(w, "running", s.running);
  json_entry_u8(w, "stage", s.stage);
  json_entry_u64(w, "done", s.done);
  json_entry_u64(w, "total", s.total);
  json_entry_u64(w, "readBytes", s.read_bytes);
  json_entry_u64(w, "cacheHits", s.cache_hits);
  // elapsed_ms stays unset until sim_job_finish stores it, so this key has no number while the job
  // runs.
  json_entry_f64_or_null(w, "elapsedMs", s.elapsed_ms);
  json_entry_bool(w, "cancelled", s.cancelled);
}

std::string sim_status_json(const std::optional<SimStatus>& status) {
  if (!status) return "null";
  const SimStatus& s = *status;
  JsonObjectWriter w;
  // The head keys come first, then "result", matching the order that every similar-search status
  // starts with.
  sim_status_head_json(w, s);
  w.key("result");
  w.out += sim_media_result_json(s.result);
  return std::move(w).finish();
}

std::string sim_groups_line_text(uint32_t threshold, uint64_t groups, double ms) {
  // {:.0f} rounds the milliseconds to a whole number. Threshold 10, 5 groups and 12.6 ms give
  // "threshold 10: 5 groups in 13 ms".
  return fmt::format("threshold {}: {} groups in {:.0f} ms", threshold, groups, ms);
}

}  // namespace kv
