// Moving a folder to another file system behind a junction, and back: the checks, the copy verified by
// size and BLAKE3, the switch that can be undone up to the deletion of the old copy, and the removal
// that reports what stayed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

inline constexpr uint64_t kMoveMargin = 64ull << 20;
inline constexpr std::string_view kMoveFolderName = "Korvelund 搬過來的資料夾";

struct MoveProgress {
  std::atomic<uint64_t> done_bytes{0}, total_bytes{0}, done_files{0}, total_files{0};
  std::atomic<uint8_t> stage{0};
  std::atomic<bool> cancel{false};
};

struct MoveOutcome {
  std::string from, to;  // display text
  std::vector<std::string> left_behind;
  uint64_t bytes = 0, files = 0;
  double copy_ms = 0, verify_ms = 0;
};

struct MoveFile {
  std::string path;  // exact bytes
  uint64_t size = 0;
};

// Called before each step that changes the disk ("copy", "verify", "switch", "placed", "delete"), so the
// caller can write its journal first; also where the job writes its history entry before the old copy goes.
using MoveStepHook = std::function<void(std::string_view step)>;

// Every file below the folder, depth first; folders go to `folders` (relative paths, parents first).
// A link, a mount point, or a FIFO, socket or device inside is refused with its text.
std::expected<std::vector<MoveFile>, std::string> scan_for_links(const std::string& folder,
                                                                 std::vector<std::string>* folders = nullptr);

// `--move-base` when it lies on that mount, else "<mount>/Korvelund 搬過來的資料夾" (under $HOME on the
// home folder's mount); the folder name joined to it, with " (2)", " (3)" ... while that exists.
std::string move_dest_base(const std::optional<std::string>& move_base, const std::string& mount,
                           const std::string& name);

// The source and destination checks before anything is written: (bytes, files) or the text.
std::expected<std::pair<uint64_t, uint64_t>, std::string> move_check(const std::string& source,
                                                                     const std::string& target);

std::expected<std::array<uint8_t, 32>, std::string> blake3_file(const std::string& path);

// Entries directly in a folder (through a final link), -1 when it cannot be listed.
int64_t count_dir_entries(const std::string& path);

// Deletes the tree (no link followed, no mount entered; once more after making folders writable) and
// answers the display texts of at most 20 files that stayed, or the tree itself when it cannot be listed.
std::vector<std::string> remove_tree_report(const std::string& path);

std::expected<MoveOutcome, std::string> move_folder(const std::string& source, const std::string& dest,
                                                    MoveProgress& progress, const MoveStepHook& hook = {});
std::expected<MoveOutcome, std::string> move_back_folder(const std::string& link, MoveProgress& progress,
                                                         const MoveStepHook& hook = {});

// "1.5" for 1.5 * 2^30 bytes.
std::string gib_text(uint64_t bytes);

}  // namespace kv
