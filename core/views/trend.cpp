#include "core/views/trend.h"

namespace kv {

// The history is not kept yet: nothing is recorded, and nothing failed.
std::expected<void, std::string> trend_record_snapshot(const std::filesystem::path&, const Tree&, uint64_t) {
  return {};
}

}  // namespace kv
