// Starting a scan: how a root is read (the choice of method and walk options) and the folder probe
// that runs before anything else is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/scan/lowload.h"

namespace kv::app {

struct ScanMethodInputs {
  bool remote = false;        // a network folder, or the network simulation
  bool elevated = false;      // asked only for local roots
  bool on_volume = false;     // the root lies on a mounted local file system
  bool whole_volume = false;  // the root is that file system's mount point
  bool has_rules = false;     // any exclusion name, path or glob is set
  bool mft_switch = false;    // --mft
  bool mft_reader = false;    // a reader of the volume's file table exists for this volume
  LowLoadSettings low_load;
};

struct ScanMethod {
  bool use_mft = false;
  uint64_t threads = 0;  // 0: automatic
  uint32_t rate = 0;     // 0: unpaced
};

ScanMethod choose_scan_method(const ScanMethodInputs& in);

// The deadline is 8 s for a network folder, 3 s otherwise; none when the folder can be listed.
std::optional<std::string> check_folder_task(const std::string& path, bool remote);

}  // namespace kv::app
