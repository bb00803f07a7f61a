// This user's Trash: putting an item in (record first, then one rename, never a copy), what a file
// system's trashes hold, and emptying them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/trash.h"

namespace kv {

// Moves the item at `path` (exact bytes) into its file system's trash: info/NAME.trashinfo is written
// and flushed first (NAME.2, NAME.3 ... on a clash), then files/NAME takes the item by a rename that
// never replaces; a failed rename drops the record again. An errno on failure; the item stays.
std::expected<TrashDir, int> trash_put(const std::string& path);

// The .trashinfo text for an item deleted at `when` (local time).
std::string trashinfo_text(const std::string& path, const TrashDir& trash, int64_t when);

struct BinInfo {
  uint64_t items = 0;
  uint64_t bytes = 0;
  std::optional<uint64_t> capacity;
  bool disabled = false;
};

// {"items":..,"bytes":..,"capacity":..|null,"disabled":..}
std::string bin_info_json(const BinInfo& b);

// This user's trashes on the file system mounted at `drive`: complete items and their allocated bytes.
// The capacity is unknown (null) unless the test hook KORVELUND_TEST_BIN gives "bytes,capacity";
// disabled when no trash can be had there.
BinInfo bin_info_for_volume(const std::string& drive);

// Empties this user's trashes on the file system mounted at `root` (a mount point), each item before its
// record; a missing trash is success. The text "清空垃圾桶失敗（0x…）" on failure.
std::expected<void, std::string> empty_bin(const std::string& root);

}  // namespace kv
