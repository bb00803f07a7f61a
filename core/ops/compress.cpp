/*
 * Measures and changes file-system compression for a folder tree on Linux; only btrfs is actually
 * changed. compress_walk lists non-folder entries and subfolders depth-first, without following
 * symlinks or entering mount points. compress_estimate_run reads samples of the largest files
 * through LZ4 to predict the allocation after compression. compress_job sets or clears the flag on
 * each walked folder and file, and rewrites file data compressed when turning it on. Allocation
 * comes from btrfs extent items when the search ioctl succeeds, and from st_blocks otherwise.
 */
#include "core/ops/compress.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <lz4.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/base/text.h"
#include "core/ops/delete.h"
#include "core/ops/hooks.h"
#include "platform/dirlist.h"
#include "platform/errors.h"

namespace kv {

namespace {

using platform::UniqueFd;

// The estimate rounds to this cluster size, compresses in chunks of this size, and samples at most
// 1 MiB from each of at most 2000 files.
constexpr uint64_t kCluster = 4096;
constexpr size_t kChunk = 65536;
constexpr uint64_t kSampleBytes = 1 << 20;
constexpr size_t kSampleFiles = 2000;

std::string join(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

void walk_into(const std::string& dir, int fd, CompressWalk& out, platform::ListBuffer& buf) {
  auto home = platform::fs_identity(fd);
  if (!home) return;
  std::vector<std::string> subs;
  // Entries whose stat failed, symlinks and mount points are skipped along with everything under
  // them.
  platform::list_dir(fd, *home, buf, [&](const platform::EntryStat& e) {
    if (e.stat_errno || e.is_symlink || e.is_mount) return;
    std::string path = join(dir, e.name);
    if (e.is_dir) {
      subs.push_back(std::string(e.name));
    } else {
      out.files.emplace_back(std::move(path), e.size);
    }
  });
  // buf is shared with the recursive calls, so subfolders are entered only after this listing has
  // ended. A subfolder that cannot be opened is left out of folders, and its contents are not
  // walked.
  for (const std::string& name : subs) {
    UniqueFd child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) continue;
    out.folders.push_back(join(dir, name));
    walk_into(join(dir, name), child.get(), out, buf);
  }
}

bool on_btrfs(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && static_cast<uint64_t>(fs.f_type) == BTRFS_SUPER_MAGIC;
}

uint64_t le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The disk bytes of a file's extents, each shared extent once; none without the right to search.
std::optional<uint64_t> btrfs_extent_bytes(int fd, uint64_t ino) {
  constexpr size_t kBuf = 64 * 1024;
  auto mem = std::make_unique<uint8_t[]>(sizeof(btrfs_ioctl_search_args_v2) + kBuf);
  auto* args = reinterpret_cast<btrfs_ioctl_search_args_v2*>(mem.get());
  std::set<uint64_t> seen;
  uint64_t total = 0;
  uint64_t next = 0;
  for (;;) {
    // Each round asks only for this inode's extent-data items, from offset next upward, limited by
    // the item count and the buffer size.
    std::memset(args, 0, sizeof *args);
    args->key.tree_id = 0;
    args->key.min_objectid = args->key.max_objectid = ino;
    args->key.min_type = args->key.max_type = BTRFS_EXTENT_DATA_KEY;
    args->key.min_offset = next;
    args->key.max_offset = std::numeric_limits<uint64_t>::max();
    args->key.max_transid = std::numeric_limits<uint64_t>::max();
    args->key.nr_items = 4096;
    args->buf_size = kBuf;
    if (::ioctl(fd, BTRFS_IOC_TREE_SEARCH_V2, args) != 0) return std::nullopt;
    if (args->key.nr_items == 0) break;
    size_t pos = 0;
    uint64_t last = next;
    for (uint32_t i = 0; i < args->key.nr_items; ++i) {
      // Stops at a header or item that would run past the buffer; the outer loop resumes after the
      // last offset seen.
      if (pos + sizeof(btrfs_ioctl_search_header) > kBuf) break;
      btrfs_ioctl_search_header h;
      std::memcpy(&h, reinterpret_cast<uint8_t*>(args->buf) + pos, sizeof h);
      const uint8_t* item = reinterpret_cast<uint8_t*>(args->buf) + pos + sizeof h;
      pos += sizeof h + h.len;
      if (pos > kBuf) break;
      last = h.offset;
      // Items shorter than 21 bytes cannot hold the type byte read at offset 20, so they are
      // skipped.
      if (h.objectid != ino || h.type != BTRFS_EXTENT_DATA_KEY || h.len < 21) continue;
      const uint8_t type = item[20];
      // Inline data counts its bytes after the fixed 21-byte part. Other extents need 37 bytes to
      // hold the two 64-bit values read at 21 and 29.
      if (type == BTRFS_FILE_EXTENT_INLINE) {
        total += h.len - 21;
      } else if (h.len >= 37) {
        uint64_t bytenr = le64(item + 21), disk_bytes = le64(item + 29);
        // A zero address adds nothing, and an address already seen adds nothing again: two items
        // pointing at one extent count it once.
        if (bytenr != 0 && seen.insert(bytenr).second) total += disk_bytes;
      }
    }
    // The next round starts one past the last offset seen; the maximum offset ends the search,
    // because adding one would wrap to zero.
    if (last == std::numeric_limits<uint64_t>::max()) break;
    next = last + 1;
  }
  return total;
}

}  // namespace

CompressWalk compress_walk(const std::string& folder) {
  CompressWalk out;
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return out;
  auto buf = std::make_unique<platform::ListBuffer>();
  walk_into(folder, fd.get(), out, *buf);
  return out;
}

uint64_t compressed_size(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a symlink. Any
  // failure reports 0 bytes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return 0;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return 0;
  // st_blocks on btrfs counts the uncompressed size; the extents tell what the disk really holds.
  if (on_btrfs(fd.get()))
    if (auto bytes = btrfs_extent_bytes(fd.get(), st.st_ino)) return *bytes;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

std::expected<void, std::string> set_compression(const std::string& path, bool on) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error_text(errno));
  // ext4 and others accept the flag and compress nothing: only btrfs is asked.
  if (!on_btrfs(fd.get())) return std::unexpected(os_error_text(EOPNOTSUPP));
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return std::unexpected(os_error_text(errno));
  if (on) {
    flags |= FS_COMPR_FL;
    flags &= ~FS_NOCOMP_FL;
  } else {
    flags &= ~FS_COMPR_FL;
  }
  if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  // Folders and other non-regular files only get the flag.
  if (on && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    // The flag alone only affects new writes: rewrite the existing data compressed.
    btrfs_ioctl_defrag_range_args range{};
    range.len = std::numeric_limits<uint64_t>::max();
    range.flags = BTRFS_DEFRAG_RANGE_COMPRESS;
    if (::ioctl(fd.get(), BTRFS_IOC_DEFRAG_RANGE, &range) != 0) return std::unexpected(os_error_text(errno));
    ::fsync(fd.get());
  }
  return {};
}

std::pair<uint64_t, uint64_t> chunk_clusters(uint64_t raw, uint64_t packed) {
  // Rounds both sizes up to whole clusters and never lets packed exceed raw. Raw 5000 and packed
  // 3000 give 8192 and 4096; raw 4096 and packed 4200 give 4096 and 4096.
  uint64_t r = (raw + kCluster - 1) / kCluster, p = (packed + kCluster - 1) / kCluster;
  return {r * kCluster, std::min(p, r) * kCluster};
}

CompressEstimate compress_estimate_run(const std::string& folder) {
  CompressEstimate out;
  CompressWalk walk = compress_walk(folder);
  out.files = walk.files.size();
  for (const auto& [path, size] : walk.files) {
    out.bytes += size;
    out.alloc_now += compressed_size(path);
  }
  if (walk.files.empty()) return out;
  // Largest files first; the sort is stable, so equal sizes keep walk order, and only the first
  // 2000 are sampled.
  std::stable_sort(walk.files.begin(), walk.files.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // The packed buffer has LZ4's worst-case output size, so a full chunk always fits.
  std::vector<char> chunk(kChunk), packed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(kChunk))));
  double estimate = 0;
  uint64_t sampled_disk = 0, all_raw = 0, all_packed = 0;
  for (size_t i = 0; i < walk.files.size() && i < kSampleFiles; ++i) {
    const auto& [path, size] = walk.files[i];
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    const uint64_t want = std::min(size, kSampleBytes);
    uint64_t read_bytes = 0, raw = 0, pack = 0;
    while (read_bytes < want) {
      ssize_t n =
          ::read(fd.get(), chunk.data(), static_cast<size_t>(std::min<uint64_t>(kChunk, want - read_bytes)));
      // Interrupted reads are retried; end of file or an error ends that file's sample early.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      int c = LZ4_compress_default(chunk.data(), packed.data(), static_cast<int>(n),
                                   static_cast<int>(packed.size()));
      auto [r, p] = chunk_clusters(static_cast<uint64_t>(n),
                                   c > 0 ? static_cast<uint64_t>(c) : static_cast<uint64_t>(n));
      raw += r;
      pack += p;
      read_bytes += static_cast<uint64_t>(n);
    }
    const uint64_t disk = compressed_size(path);
    // Each sample scales its current allocation by its own ratio: 1 MiB on disk, read as 256 raw
    // clusters packing into 96, predicts 384 KiB.
    const double ratio = raw == 0 ? 1.0 : static_cast<double>(pack) / static_cast<double>(raw);
    estimate += static_cast<double>(disk) * ratio;
    sampled_disk += disk;
    all_raw += raw;
    all_packed += pack;
    out.sampled_files += 1;
    out.sampled_bytes += read_bytes;
  }
  const double overall = all_raw == 0 ? 1.0 : static_cast<double>(all_packed) / static_cast<double>(all_raw);
  // The allocation left unsampled is scaled by the ratio over all samples; nothing is added when
  // the samples already cover alloc_now.
  if (out.alloc_now > sampled_disk) estimate += static_cast<double>(out.alloc_now - sampled_disk) * overall;
  // The double is clamped into uint64 range, and a NaN or non-positive estimate becomes 0.
  if (!(estimate > 0)) {
    out.alloc_after = 0;
  } else if (estimate >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
    out.alloc_after = std::numeric_limits<uint64_t>::max();
  } else {
    out.alloc_after = static_cast<uint64_t>(estimate);
  }
  return out;
}

CompressResult compress_job(const std::string& folder, bool on, CompressCounters& counters) {
  CompressResult out;
  CompressWalk walk = compress_walk(folder);
  uint64_t total = 0;
  for (const auto& f : walk.files) {
    total += f.second;
    out.alloc_before += compressed_size(f.first);
  }
  counters.total = total;
  (void)set_compression(folder, on);
  for (const std::string& d : walk.folders) (void)set_compression(d, on);
  const uint64_t slow =
      parse_hook_ms(test_hook_env("KORVELUND_TEST_SLOW_COMPRESS_MS").value_or("")).value_or(0);
  for (const auto& [path, size] : walk.files) {
    // Cancellation is checked only between files, so a file in progress always finishes.
    if (counters.cancel.load()) {
      out.cancelled = true;
      break;
    }
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(slow));
    auto done = set_compression(path, on);
    if (!done) {
      out.failed += 1;
      // Every failure is counted, but only the first five are described.
      if (out.failures.size() < 5)
        out.failures.push_back(fmt::format("{}（{}）", lossy_utf8(path), done.error()));
    }
    // Progress advances by the listed size whether or not the change worked, so without a cancel
    // done ends equal to total.
    counters.done += size;
  }
  // Measured over every walked file even after a cancel, so files left untouched keep their old
  // allocation in the total.
  for (const auto& f : walk.files) out.alloc_after += compressed_size(f.first);
  out.files = walk.files.size();
  return out;
}

}  // namespace kv
