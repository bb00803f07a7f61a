// Why a whole-volume scan finds less than the volume reports as used: the known places the space hides,
// each with its text, size where known and the node it lies in, and the part nothing explains.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/tree.h"

namespace kv {

struct HiddenItem {
  std::string key;
  std::string title;
  std::string explain;
  std::optional<uint64_t> size;
  bool in_scan = false;
  std::string action;  // "" for none
  bool needs_admin = false;
  std::optional<uint32_t> id;
  uint64_t count = 0;
};

struct HiddenReport {
  std::string drive;
  uint64_t used = 0;
  uint64_t scanned = 0;
  int64_t gap = 0;
  std::optional<uint64_t> double_counted;
  std::vector<HiddenItem> items;
  int64_t unexplained = 0;
};

// What the volume and the other subsystems tell about the drive.
struct HiddenInputs {
  std::string drive;                    // mount point; the tree's root must be it
  uint64_t used = 0;                    // total - free (free: what the user may write)
  std::optional<uint64_t> recycle;      // the trash's bytes; none when the query failed
  std::optional<uint64_t> fs;           // the file system's own space, none when unknown
  bool ntfs = false;                    // chooses the fs item's text
  std::vector<std::string> trash_dirs;  // absolute paths of the volume's trash folders, looked up in order
  std::optional<uint64_t> double_count;
};

// Ids in [first, end) of live denied nodes, ascending, without `skip`.
std::vector<uint32_t> denied_dirs(const Tree& tree, uint32_t first, uint32_t end,
                                  std::optional<uint32_t> skip);
// None when the tree's root is not the drive. Caller holds the tree lock.
std::optional<HiddenReport> hidden_space_report(const Tree& tree, const HiddenInputs& in);
std::string hidden_space_json(const std::optional<HiddenReport>& report);

// The valid data length of $MFT (record 0's $DATA initialized size) of the NTFS volume at `drive`.
std::optional<uint64_t> volume_mft_bytes(const std::string& drive);

}  // namespace kv
