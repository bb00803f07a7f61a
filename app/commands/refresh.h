// Reading one folder of the loaded scan from disk again and putting the fresh subtree in place of the
// old one, without a new scan. The body is shared with `unexclude`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/model/scanrec.h"
#include "core/scan/walk.h"

namespace kv::app {

struct AppState;

struct FolderScan {
  std::shared_ptr<ScanShared> shared;  // never made current: only its tree is used
  ScanSummary summary;
};

// Walks `path` (exact bytes, any length) with the exclusion rules as they stand now, unpaced. A link in
// the folder's place is followed only for a scan's root (`is_root`), which the scan followed too.
std::expected<FolderScan, std::string> scan_folder_with_rules(const std::string& path, bool is_root = false);
// The same with default options and no exclusions (what is left of a partly deleted folder).
std::expected<FolderScan, std::string> scan_folder_plain(const std::string& path);

// The graft step under the tree lock: refused with "節點 {} 不存在" when the folder was removed (or is
// no longer a folder) while it was walked; `display` and `start` serve the "[refresh]" line.
std::expected<uint64_t, std::string> graft_refreshed(ScanShared& scan, uint32_t id, Tree fresh,
                                                     std::string_view display, Clock::time_point start);

// Refreshes folder `id` of the loaded scan; answers the folder's file count afterwards.
std::expected<uint64_t, std::string> refresh_folder_body(AppState& state, uint32_t id);

}  // namespace kv::app
