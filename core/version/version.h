// Which of two release versions is newer (semantic versioning precedence); the address rule the
// updater applies with it lives in core/base/url.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "core/base/url.h"  // check_update_url, shared with the AI provider addresses

#include "core/base/url.h"  // check_update_url, the address rule beside the version rule

namespace kv {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
};

// Trimmed, one leading lower-case v dropped, build metadata after '+' ignored.
std::optional<Version> parse_version(std::string_view text);
std::strong_ordering compare_versions(const Version& a, const Version& b);
// False when either text is not a version.
bool is_newer_version(std::string_view candidate, std::string_view current);

}  // namespace kv
