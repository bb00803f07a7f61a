// Saving a finished scan: its header with the first reclaimable estimate, the index file, the log
// lines, and the trend snapshot; the tree lock is held only while the tree is read, not for the write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/model/index.h"
#include "core/model/scanrec.h"

namespace kv {

// The header that was written, or none when the index file could not be written (logged either way).
// The header identifies this save for a later header rewrite.
std::optional<Header> save_scan_index(ScanShared& scan, const std::filesystem::path& data_dir,
                                      std::optional<std::pair<uint64_t, int64_t>> usn,
                                      std::optional<std::pair<uint64_t, uint64_t>> prev);

}  // namespace kv
