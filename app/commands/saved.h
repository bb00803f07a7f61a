// Saved scans: listing the index files and making the saved scan of one root
// the loaded scan again, without touching the disk that was scanned.
#pragma once

#include <memory>
#include <string>

#include "core/model/scanrec.h"
#include "core/model/tree.h"

namespace kv::app {

// A finished scan record around a tree read from its index file: counters from
// the root's totals.
std::shared_ptr<ScanShared> scan_state_from_tree(std::string root, Tree tree, double elapsed_ms);

}  // namespace kv::app
