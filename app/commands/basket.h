// The basket's free-space count, shared by basket_honest and delete planning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/model/scanrec.h"
#include "core/ops/basket.h"

namespace kv::app {

// The basket folder of the active data folder.
std::filesystem::path basket_dir();

// Never waits: the finished count for this scan, tree state and set of top-level ids, or none while it
// runs (started here for a new selection); none and no job while the scan still fills the tree.
BasketAnswer basket_honest_start(uint64_t scan_id, const std::shared_ptr<ScanShared>& scan,
                                 const std::vector<uint32_t>& ids);

}  // namespace kv::app
