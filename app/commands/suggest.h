// The clean-up suggestions of the loaded scan, cached per (scan id, generation, tag version), and the
// hard-link-aware totals status; delete planning shares both with the suggestions commands.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "core/rules/suggest.h"

namespace kv::app {

struct AppState;

// (groups, ready); ready is false with no groups while the tree is incomplete. "尚未掃描" without a scan.
std::expected<std::pair<std::shared_ptr<const SuggestResult>, bool>, std::string> suggestions_compute(
    AppState& state);
// The totals job's status for the loaded scan's current key, starting the job when needed; the empty
// status for every obstacle.
HonestStatus honest_for(AppState& state);

}  // namespace kv::app
