// Finders of clutter below a folder: empty folders and zero-byte files from the tree, and files whose
// content shows they cannot be opened (pictures and zip-family files cut short or damaged).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/tree.h"

namespace kv {

inline constexpr std::string_view BROKEN_TRUNCATED = "檔案不完整（可能下載或複製到一半），打不開";
inline constexpr std::string_view BROKEN_NOT_THIS_KIND = "內容不是這種檔案該有的樣子，打不開";
inline constexpr std::string_view BROKEN_DAMAGED = "內容損壞，圖片打不開";
inline constexpr std::string_view BROKEN_ZIP_DIRECTORY = "壓縮檔的目錄讀不到，可能打不開";

inline constexpr uint8_t BROKEN_KIND_ZIP = 5;
inline constexpr uint8_t BROKEN_KIND_NONE = 6;
inline constexpr uint64_t BROKEN_PICTURE_CAP = 64ull << 20;
inline constexpr uint64_t BROKEN_ZIP_WINDOW = 65557;

using Reason = std::optional<std::string_view>;
using NodeSkip = std::function<bool(uint32_t)>;

struct SmallStuff {
  std::vector<uint32_t> empty_dirs;
  std::vector<uint32_t> zero_files;
};

struct BrokenPair {
  uint32_t id = 0;
  uint8_t kind = BROKEN_KIND_NONE;
};

struct BrokenCandidate {
  std::string path;  // exact bytes (node_nt_path)
  uint32_t id = 0;
  uint8_t kind = BROKEN_KIND_NONE;
};

struct BrokenCounters {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> read_bytes{0};
  std::atomic<bool> cancel{false};
};

struct BrokenFinding {
  uint32_t id = 0;
  std::string_view reason;
};

// True when the node itself carries the keep tag; ancestors are not looked at.
bool tree_id_state_filter(const Tree& tree, uint32_t id);

// Both walks start with the start node's children; `classes` is folder_class_map's answer.
SmallStuff small_stuff_collect(const Tree& tree, uint32_t start, const std::vector<uint8_t>& classes,
                               const NodeSkip& skip);
std::vector<BrokenPair> broken_candidates(const Tree& tree, uint32_t start,
                                          const std::vector<uint8_t>& classes, const NodeSkip& skip);
std::vector<BrokenCandidate> broken_candidate_paths(const Tree& tree, const std::vector<BrokenPair>& pairs);

uint8_t broken_kind_of_ext(std::string_view lower_ext);
bool is_zero_byte_marker(std::string_view lower_name);

// Reads the file at the exact path; nothing when it is not a regular file or cannot be read.
Reason broken_check_file(const std::string& path, uint8_t kind);
Reason broken_check_content(std::span<const uint8_t> bytes);
Reason broken_check_png(std::span<const uint8_t> bytes);
Reason broken_check_jpeg(std::span<const uint8_t> bytes);
Reason broken_check_gif(std::span<const uint8_t> bytes);
Reason broken_check_bmp(std::span<const uint8_t> bytes);
Reason broken_check_webp(std::span<const uint8_t> bytes);
bool is_other_known_format(std::span<const uint8_t> bytes);
bool zip_cd_signature_at(uint64_t size, int fd, uint64_t offset);

// One record's work: check it unless cancelled, count it; the reason lands in `out`.
void broken_fold(const BrokenCandidate& c, BrokenCounters& counters, Reason& out);
// Findings in candidate order, whatever order the workers finish in.
std::vector<BrokenFinding> broken_run_pool(const std::vector<BrokenCandidate>& records,
                                           BrokenCounters& counters, int threads);

}  // namespace kv
