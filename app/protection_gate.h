// The protection verdict the file operations ask before deleting, moving or compressing a path: the
// rule subsystem's verdict with a fresh set of protected paths.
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
