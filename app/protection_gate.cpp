#include "app/protection_gate.h"

namespace kv::app {

std::optional<ProtectionVerdict> protection_verdict_for(const std::string&) {
  return std::nullopt;
}

}  // namespace kv::app
