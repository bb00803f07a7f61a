// The exclusion rules as the commands read and change them: exclude.json in the active data folder,
// behind one process-wide lock so that two changes cannot undo each other.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "core/scan/exclude.h"

namespace kv::app {

// The stored rules (none when the file is missing or damaged).
ExcludeRules exclude_rules_now();

// Loads, lets `change` edit the rules and saves them when it answers true, all under the lock.
// Answers whether anything was saved, or the save's system error.
std::expected<bool, std::string> exclude_rules_change(const std::function<bool(ExcludeRules&)>& change);

}  // namespace kv::app
