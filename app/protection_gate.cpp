/*
 * Asks for a protection reason against the current protected paths and returns its text and
 * warn-only flag, or nothing when no reason is found.
 */
#include "app/protection_gate.h"

#include "core/rules/protection.h"

namespace kv::app {

std::optional<ProtectionVerdict> protection_verdict_for(const std::string& path) {
  auto reason = protection_reason(path, protected_paths());
  if (!reason) return std::nullopt;
  return ProtectionVerdict{std::move(reason->text), reason->warn_only};
}

}  // namespace kv::app
