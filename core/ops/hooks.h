// The diagnostic variables of tests (delays, a simulated trash or full disk): read only when
// KORVELUND_TEST_HOOKS is "1" and a data-folder override is set, so a user's machine never sees them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The variable's value (non-empty, valid UTF-8), or none outside the test hooks.
std::optional<std::string> test_hook_env(const char* name);
// An unsigned decimal with an optional leading '+'.
std::optional<uint64_t> parse_hook_ms(std::string_view text);

}  // namespace kv
