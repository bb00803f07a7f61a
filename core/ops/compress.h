// Folder compression where the file system really compresses (btrfs): the LZ4-sampled estimate of the
// space it would win, the walk that follows no link and enters no mount, and the job over every file.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct CompressEstimate {
  uint64_t files = 0, bytes = 0, alloc_now = 0, alloc_after = 0, sampled_files = 0, sampled_bytes = 0;
};

struct CompressResult {
  std::vector<std::string> failures;  // at most 5
  uint64_t files = 0, failed = 0, alloc_before = 0, alloc_after = 0;
  bool cancelled = false;
};

struct CompressCounters {
  std::atomic<uint64_t> done{0}, total{0};
  std::atomic<bool> cancel{false};
};

struct CompressWalk {
  std::vector<std::pair<std::string, uint64_t>> files;  // exact bytes, listed size
  std::vector<std::string> folders;
};

// Depth first; links are skipped and other mounts not entered.
CompressWalk compress_walk(const std::string& folder);

// The bytes a file takes on disk: its extents as the file system stores them on btrfs (with the right to
// search its trees), else st_blocks * 512; 0 when it cannot be read.
uint64_t compressed_size(const std::string& path);

// Sets or clears the compression flag; on btrfs a file's existing data is recompressed as well. Other
// file systems answer "Operation not supported (os error 95)".
std::expected<void, std::string> set_compression(const std::string& path, bool on);

// One chunk's clusters: (raw, packed) in whole 4,096-byte clusters, packed never above raw.
std::pair<uint64_t, uint64_t> chunk_clusters(uint64_t raw, uint64_t packed);

CompressEstimate compress_estimate_run(const std::string& folder);
CompressResult compress_job(const std::string& folder, bool on, CompressCounters& counters);

}  // namespace kv
