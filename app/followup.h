// The work after a finished scan: save it as its root's index file, compare it with the previous
// save of that root for `scan_changes`, and write the hard-link-aware reclaimable total into the header.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/model/diff.h"
#include "core/model/scanrec.h"
#include "core/rules/honest.h"
#include "core/rules/rules.h"
#include "core/scan/usn.h"

namespace kv::app {

struct AppState;

inline constexpr uint64_t kChangeRowLimit = 50;

// Test seam: where recent_changes reads a volume's change journal; empty restores the volume's own.
using UsnSourceOpener =
    std::function<std::expected<std::unique_ptr<UsnSource>, std::string>(const std::string& root)>;
void set_usn_source_for_tests(UsnSourceOpener opener);

// Runs on the scan thread and blocks it until the totals job has ended. A scan whose root was lost is
// neither saved nor compared. A scan that a newer one
// replaced still saves its index, but leaves the comparison slot and the totals job to the newer scan.
void after_scan(AppState& state, const std::shared_ptr<ScanShared>& scan, uint64_t scan_id,
                std::optional<std::pair<uint64_t, int64_t>> usn);

// Freed bytes of the rules that may be deleted (neither risky nor information only).
uint64_t reclaimable_from_honest(const std::map<std::string, HonestCounts>& rows, const std::vector<Rule>& rules);

// What `scan_changes` answers for the loaded scan `scan_id`.
ScanChanges scan_changes_for(AppState& state, uint64_t scan_id);

// The "[changes]" line text (without the clock and tag).
std::string changes_line_text(uint64_t prev_at, const TreeDiff& diff, double ms);

}  // namespace kv::app
