// The protection verdict the file operations ask before deleting or moving a path. The verdicts
// themselves belong to the rule subsystem; until it answers, no path carries one.
#pragma once

#include <optional>
#include <string>

namespace kv::app {

struct ProtectionVerdict {
  std::string text;        // the reason shown to the user
  bool warn_only = false;  // true: the operation goes ahead after the warning
};

std::optional<ProtectionVerdict> protection_verdict_for(const std::string& path);

}  // namespace kv::app
