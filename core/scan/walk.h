// The parallel directory walk that grows a scan's tree one merged folder at a time, and the root
// normalisation and root check that every scan starts from.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/build.h"
#include "core/model/scanrec.h"

namespace kv {

struct ScanRoot {
  std::string display;  // absolute, "." and ".." resolved, no trailing '/' except "/"
  std::string native;   // the exact bytes handed to the OS (the same path on Linux)
};

struct CheckedRoot {
  std::shared_ptr<ScanShared> shared;  // one pending root node
  std::string native_root;
};

struct ScanSummary {
  std::string root;
  std::string storage;  // "hdd", "ssd" or "unknown"
  uint64_t files = 0;
  uint64_t dirs = 0;
  uint64_t bytes = 0;
  uint64_t alloc = 0;
  uint64_t errors = 0;
  double elapsed_ms = 0;
  uint64_t threads = 0;
  uint64_t nodes = 0;
  uint64_t memory = 0;  // node capacity x 48 + name capacity + order capacity x 4
  uint64_t dirs_started = 0;
  double dirs_per_sec = 0;
  double slept_ms = 0;
  bool cancelled = false;
};

// A leading "~" or "~/" turned into the home folder, as people type it from the shell; "~user" and any
// other path come back unchanged.
std::string expand_home_prefix(std::string_view path);
// Absolute, normalised form of a scan root (a leading "~" expanded).
std::expected<ScanRoot, std::string> normalize_scan_root(std::string_view path);
// Normalises the root and reads its metadata (following a link); no walk starts.
std::expected<CheckedRoot, std::string> scan_root_check(std::string_view path);
// The same for a folder already in a tree, named by its exact absolute path: no length limit (the walk
// listed it). Unless `follow_link` (a scan root given as a link), a link in its place is not followed
// ("不是資料夾"); walk it with root_nofollow then.
std::expected<CheckedRoot, std::string> tree_folder_check(const std::string& path, bool follow_link);

// Blocks until every folder below the root is merged (or the walk was cancelled) and the tree is final.
ScanSummary walk_scan(const std::shared_ptr<ScanShared>& shared, const std::string& native_root,
                      const ScanOptions& options);

// The text of the scan job's "[scan]" line after a walk.
std::string scan_summary_text(const ScanSummary& s, bool low_load);

// One byte per child-folder entry of the batch: 1 when that folder is a developer cache.
std::vector<uint8_t> dev_cache_flags(const DirBatch& batch);

}  // namespace kv
