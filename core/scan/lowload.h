// The pace of scans of network folders: worker threads and directories started per second, one
// process-wide pair that the scan start reads together.
#pragma once

#include <cstdint>

namespace kv {

struct LowLoadSettings {
  uint64_t threads = 2;  // 1 to 8
  uint32_t rate = 200;   // 20 to 5000 directories per second
};

// Out-of-range values are brought into range, never refused.
LowLoadSettings clamp_low_load(uint64_t threads, uint32_t rate);

LowLoadSettings low_load_settings();
void set_low_load(uint64_t threads, uint32_t rate);

}  // namespace kv
