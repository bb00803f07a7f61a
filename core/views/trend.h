// The growth-trend history: one snapshot of every saved scan's root totals, kept per root.
// Only the call a finished save makes is declared here; the history itself lives with its views.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/model/tree.h"

namespace kv {

// Loads the history in the data folder, adds the snapshot of `tree` taken at `at` (Unix seconds) and
// saves it. The caller holds the tree's lock; a failure is the save error's text.
std::expected<void, std::string> trend_record_snapshot(const std::filesystem::path& data_dir,
                                                       const Tree& tree, uint64_t at);

}  // namespace kv
