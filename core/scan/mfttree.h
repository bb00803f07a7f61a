// A scan tree from the master file table: the children of every folder record, the scan root's record
// found by its path, and the breadth-first build; `mft_scan` runs the whole route for one root.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/tree.h"
#include "core/scan/mftread.h"

namespace kv {

inline constexpr uint32_t MFT_ROOT_RECORD = 5;
inline constexpr uint32_t MFT_EXTEND_RECORD = 11;

// The children of record r occupy slots [offsets[r], offsets[r + 1]).
struct ChildIndex {
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> children;
  std::vector<NameRef> names;
};

ChildIndex mft_child_index(const MftTables& t);

// `relative`: the root's path below the volume's mount point, '/' separated; empty for the volume root.
// An exact name is taken before one that differs only in letter case.
std::optional<uint32_t> mft_find_root(const MftTables& t, const ChildIndex& index, std::string_view relative);

// Not yet finalised. Fails when a folder record is reached a second time (a damaged table whose parent
// links form a loop) or the tree would outgrow its node ids.
std::expected<Tree, std::string> mft_build_tree(const MftTables& t, const ChildIndex& index,
                                                uint32_t root_record, const std::string& root_path);

// The lower-cased display names of nodes first .. end - 1.
std::vector<std::string> sibling_names_lower(const Tree& tree, uint32_t first, uint32_t end);

// The finished tree of the folder `root` on a mounted NTFS volume whose device or image this process
// can read.
std::expected<std::pair<Tree, MftStats>, std::string> mft_scan(const std::string& root, uint64_t threads,
                                                               uint64_t chunk_mib, MftProgress progress);

// A file's full reference as the change journal names it: record number and sequence number.
inline uint64_t mft_file_reference(uint64_t record, uint16_t sequence) {
  return (record & 0xFFFFFFFFFFFFull) | static_cast<uint64_t>(sequence) << 48;
}

}  // namespace kv
