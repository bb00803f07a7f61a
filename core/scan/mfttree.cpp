/*
 * Turns the merged master file table into a scan tree. mft_child_index groups every admitted
 * (child, parent, name) link, from base records and from further hard-link names, into one flat
 * array per parent. mft_find_root walks that index from the volume's root record along the path
 * below the mount point. mft_build_tree then visits folders breadth first, turning each folder's
 * children into a batch that is merged into the tree. mft_scan runs these steps in that order
 * after the parallel table read, and reads the journal position while the volume is still open.
 */
#include "core/scan/mfttree.h"

#include <fmt/format.h>

#include "core/base/text.h"
#include "core/model/build.h"
#include "core/model/categories.h"
#include "core/scan/usn.h"
#include "core/scan/volumes.h"
#include "core/scan/walk.h"

namespace kv {

namespace {

// Records below this number are not user files; among them only the root record may be a parent.
constexpr uint32_t kFirstUserRecord = 16;
// Node ids must stay below NO_NODE.
constexpr uint64_t kMaxNodes = 0xFFFFFFF0ull;

// A link is kept when the parent lies in the table, is not MFT_EXTEND_RECORD, and is the root or a
// user record, and the child is a user record other than the parent. Example with 100 records:
// child 40 under 5 is kept; child 40 under 11 and child 7 under 5 are not.
bool admitted(uint64_t child, uint64_t parent, uint64_t total) {
  return parent < total && parent != MFT_EXTEND_RECORD && child >= kFirstUserRecord && child != parent &&
         (parent == MFT_ROOT_RECORD || parent >= kFirstUserRecord);
}

// Only the hidden, system and reparse bits pass through from the record's attributes; the folder
// bit comes from the record flags instead.
uint32_t attributes_of(const MftRecordEntry& e, std::string_view name) {
  uint32_t a = e.attributes & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_REPARSE);
  if (e.flags & MFT_DIRECTORY) a |= ATTR_DIR;
  // Linux hides dot names; NTFS's own hidden bit counts too.
  if (!name.empty() && name.front() == '.') a |= ATTR_HIDDEN;
  return a;
}

}  // namespace

// Builds the index as a counting sort in two passes over the same pairs. The first pass counts
// children at offsets[p + 1], the prefix sum turns those counts into start slots, and the second
// pass drops each child into the next free slot of its parent. Both passes must filter alike and
// visit the pairs in the same order, or counts and fills would disagree. Example: two children of
// 5 and one of 20 give offsets[5] = 0, offsets[6] = 2 and offsets[21] = 3.
ChildIndex mft_child_index(const MftTables& t) {
  const uint64_t n = t.records.size();
  ChildIndex ix;
  ix.offsets.assign(n + 1, 0);
  auto each_pair = [&](auto&& fn) {
    for (uint64_t c = 0; c < n; ++c) {
      const MftRecordEntry& e = t.records[c];
      // Extension records carry their base record in link, not a parent, so they are left out, as
      // are records without a name.
      if ((e.flags & MFT_IN_USE) && !(e.flags & MFT_EXTENSION) && e.name.length && admitted(c, e.link, n)) {
        fn(static_cast<uint32_t>(c), e.link, e.name);
      }
    }
    // Further hard-link names add the same child under other parents, so one file can appear in
    // several folders.
    for (const MftExtraName& l : t.links) {
      if (l.owner < n && admitted(l.owner, l.parent, n))
        fn(l.owner, l.parent, NameRef{l.name_offset, l.chunk, l.name_length});
    }
  };
  each_pair([&](uint32_t, uint32_t p, NameRef) { ++ix.offsets[p + 1]; });
  for (uint64_t i = 0; i < n; ++i) ix.offsets[i + 1] += ix.offsets[i];
  ix.children.resize(ix.offsets[n]);
  ix.names.resize(ix.offsets[n]);
  // fill[p] is the next free slot of parent p and starts at its offset.
  std::vector<uint32_t> fill(ix.offsets.begin(), ix.offsets.end() - 1);
  each_pair([&](uint32_t c, uint32_t p, NameRef name) {
    const uint32_t slot = fill[p]++;
    ix.children[slot] = c;
    ix.names[slot] = name;
  });
  return ix;
}

std::optional<uint32_t> mft_find_root(const MftTables& t, const ChildIndex& index,
                                      std::string_view relative) {
  // Each path piece is looked up among the current record's children, starting from the root
  // record; an empty path returns the root itself.
  uint32_t current = MFT_ROOT_RECORD;
  if (current >= t.records.size()) return std::nullopt;
  size_t pos = 0;
  // The test pos <= size lets the piece after the last slash be read, and pos past the end ends
  // the loop. Empty pieces from a leading or doubled slash are skipped, so '/home//a' looks up
  // 'home' and then 'a'.
  while (pos <= relative.size()) {
    size_t slash = relative.find('/', pos);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string_view piece = relative.substr(pos, slash - pos);
    pos = slash + 1;
    if (piece.empty()) continue;
    std::optional<uint32_t> exact, folded;
    const std::string piece_lower = to_lower(name_to_string(piece));
    // The scan stops at the first exact match; the first case-folded match is kept in case no
    // exact one follows.
    for (uint32_t s = index.offsets[current]; s < index.offsets[current + 1] && !exact; ++s) {
      const std::string_view name = name_ref_bytes(t.names, index.names[s]);
      if (name == piece)
        exact = index.children[s];
      else if (!folded && to_lower(name_to_string(name)) == piece_lower)
        folded = index.children[s];
    }
    if (!exact && !folded) return std::nullopt;
    current = exact ? *exact : *folded;
  }
  return current;
}

std::vector<std::string> sibling_names_lower(const Tree& tree, uint32_t first, uint32_t end) {
  std::vector<std::string> out;
  if (end > first) out.reserve(end - first);
  for (uint32_t id = first; id < end; ++id) out.push_back(to_lower(node_name(tree, id)));
  return out;
}

std::expected<Tree, std::string> mft_build_tree(const MftTables& t, const ChildIndex& index,
                                                uint32_t root_record, const std::string& root_path) {
  const uint64_t n = t.records.size();
  // The change-journal reference of a record, or 0 for a record outside the table.
  auto reference = [&](uint32_t rec) {
    return rec < n ? mft_file_reference(rec, t.records[rec].sequence) : 0;
  };
  Tree tree;
  Node root;
  root.mtime = root_record < n ? t.records[root_record].mtime : 0;
  // The root node's flags hold its name length, capped at MAX_NAME_LEN, next to the folder and
  // pending bits; its name is the whole root path.
  root.flags = static_cast<uint16_t>(std::min(root_path.size(), MAX_NAME_LEN)) | FLAG_DIR | FLAG_PENDING;
  tree.nodes.push_back(root);
  tree.names = root_path;
  tree.file_refs.push_back(reference(root_record));

  struct Item {
    uint32_t node;
    uint32_t record;
    bool in_dev_cache;
  };
  // The queue is walked by index and only appended to, so head reaches each folder once, in
  // breadth-first order.
  std::vector<Item> queue{{0, root_record, false}};
  // NTFS links no folder twice: a folder record met again means the parent links loop.
  std::vector<bool> entered(n, false);
  if (root_record < n) entered[root_record] = true;
  DirBatch batch;
  std::vector<uint32_t> records;
  for (size_t head = 0; head < queue.size(); ++head) {
    const Item item = queue[head];
    batch = DirBatch{};
    records.clear();
    // Children are pushed in index order and records keeps their record numbers at the same
    // positions, so batch.child_dirs[i].node indexes records and, added to base, gives the new
    // node id.
    if (item.record < n) {
      for (uint32_t s = index.offsets[item.record]; s < index.offsets[item.record + 1]; ++s) {
        const uint32_t c = index.children[s];
        if (c >= n) continue;
        const MftRecordEntry& e = t.records[c];
        const std::string_view name = name_ref_bytes(t.names, index.names[s]);
        const bool dir = e.flags & MFT_DIRECTORY;
        batch_push_entry(batch, name, attributes_of(e, name), dir ? 0 : e.size, dir ? 0 : e.allocated,
                         e.mtime, item.in_dev_cache);
        records.push_back(c);
      }
    }
    // Checked before merging, so the node count never reaches kMaxNodes.
    if (tree.nodes.size() + batch.nodes.size() > kMaxNodes)
      return std::unexpected("MFT 的項目太多，無法建立樹狀結構");
    // When the item is marked in_dev_cache, every child folder is marked too; otherwise
    // dev_cache_flags gives one flag per child folder.
    const std::vector<uint8_t> dev =
        item.in_dev_cache ? std::vector<uint8_t>(batch.child_dirs.size(), 1) : dev_cache_flags(batch);
    const uint32_t base = tree.size();
    merge_batch(tree, item.node, batch, true);
    // One reference per merged child, in batch order, so that file_refs stays parallel to nodes.
    for (uint32_t c : records) tree.file_refs.push_back(reference(c));
    for (size_t i = 0; i < batch.child_dirs.size(); ++i) {
      const uint32_t rec = records[batch.child_dirs[i].node];
      if (entered[rec]) return std::unexpected(fmt::format("MFT 的資料夾連結有迴圈（紀錄 {}）", rec));
      entered[rec] = true;
      queue.push_back({base + batch.child_dirs[i].node, rec, dev[i] != 0});
    }
  }
  tree.exts = extension_names();
  return tree;
}

std::expected<std::pair<Tree, MftStats>, std::string> mft_scan(const std::string& root, uint64_t threads,
                                                               uint64_t chunk_mib, MftProgress progress) {
  if (root.empty()) return std::unexpected("cannot make an empty path absolute");
  const std::string abs = normalise_path(root);
  const std::vector<MountEntry> mounts = current_mounts();
  const MountEntry* m = mount_of_path(mounts, abs);
  // Only a mount whose root is '/', a whole volume rather than a subtree of one, and that is not a
  // network file system is accepted.
  if (!m || m->root != "/" || is_network_fs(m->fs_type)) return std::unexpected("只支援本機磁碟");
  auto volume = mft_open(m->mount_point);
  if (!volume) return std::unexpected(std::move(volume.error()));
  auto read = mft_read_parallel(*volume, threads, chunk_mib, std::move(progress));
  if (!read) return std::unexpected(std::move(read.error()));
  // The journal's end now, so that a later look at the journal knows what came after this scan.
  read->second.journal = usn_journal_position(*volume, read->first);
  volume = std::unexpected(std::string());  // the volume's handle is not needed past the read
  MftTables& tables = read->first;
  const ChildIndex index = mft_child_index(tables);
  // The path below the mount point: '/mnt/data/a/b' under '/mnt/data' gives '/a/b', and the mount
  // point itself gives an empty path, meaning the root record.
  const std::string relative = abs.size() > m->mount_point.size() ? abs.substr(m->mount_point.size()) : "";
  const auto record = mft_find_root(tables, index, relative);
  if (!record) return std::unexpected(fmt::format("在 MFT 裡找不到 {}", abs));
  auto tree = mft_build_tree(tables, index, *record, abs);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // The build no longer reads the tables, so they are emptied before the tree is finalised.
  tables = MftTables{};
  tree_finalize(*tree);
  return std::make_pair(std::move(*tree), read->second);
}

}  // namespace kv
