// "now" as the views and rules read it: whole Unix seconds, 0 for a clock before 1970.
#pragma once

#include <chrono>
#include <cstdint>

namespace kv {

inline uint64_t unix_seconds() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

}  // namespace kv
