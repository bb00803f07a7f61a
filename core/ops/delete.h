// The two deletion engines: to the Trash (one rename per item, no copy) and permanent (descriptor-relative
// removal that follows no link and crosses no mount), with the folder listing, the failure texts and
// the progress messages the delete command turns into events.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct DeleteJobItem {
  std::string path;     // exact bytes, for the system
  std::string display;  // the text shown and recorded
  uint64_t bytes = 0;
  uint64_t files = 0;
  bool is_dir = false;  // a real folder, not a link
};

struct DeleteOutcome {
  enum class Status { Done, Stopped, Failed, Partial };
  Status status = Status::Stopped;
  std::string reason;                                       // Failed, Partial
  uint64_t files_left = 0, bytes_left = 0, bytes_done = 0;  // Partial
  uint64_t freed = 0;
};

struct DeleteProgressMsg {
  enum class Kind { ItemStarted, Advanced, Listing, Probing, Working };
  Kind kind = Kind::Working;
  uint64_t bytes = 0, files = 0, count = 0;  // ItemStarted, Advanced
  uint64_t n = 0, total = 0;                 // Listing, Probing
  std::string path;                          // ItemStarted: display text
};

using DeleteSink = std::function<void(const DeleteProgressMsg&)>;

// A folder listed breadth first, the root first. Links and mount points inside are listed as files.
struct ListedFolder {
  uint32_t parent = UINT32_MAX;  // none for the root
  std::string name;              // the root: its whole path
  uint64_t dev = 0, ino = 0;
};
struct ListedFile {
  uint32_t folder = 0;
  std::string name;
  uint64_t size = 0;
  uint64_t dev = 0, ino = 0;
  uint32_t nlink = 1;
  bool is_mount = false;  // a folder of another file system: never entered
};
struct FolderListing {
  std::vector<ListedFolder> folders;
  std::vector<ListedFile> files;
  std::string folder_path(uint32_t i) const;
  std::string file_path(const ListedFile& f) const;
};

// Lists a real folder (the path's final link is not followed); `sink` gets the files listed so far.
FolderListing list_tree(const std::string& root, const std::atomic<bool>& stop,
                        const std::function<void(uint64_t)>& sink);
// Files and their bytes still below a folder.
std::pair<uint64_t, uint64_t> count_remaining(const std::string& folder);

// The text for an item that stayed; `error` is the errno of the failed step when known.
std::string delete_failure_reason(const std::string& path, std::optional<int> error);

// What keeps a folder out of the Trash: the folder cannot be renamed (error 5: no write right on its
// parent, the sticky rule, an immutable flag) or a mount point inside would travel along (error 32).
struct ProbeResult {
  std::string path;  // the blocking entry
  int code = 0;      // the nearest Windows error code
};
std::optional<ProbeResult> recycle_probe(const std::string& folder, const std::atomic<bool>& stop,
                                         const DeleteSink& sink);

// Next batch size of plain files from the last one's size and time (milliseconds).
uint64_t next_batch_size(uint64_t size, uint64_t target_ms, uint64_t elapsed_ms);

// Moves the items to the Trash; one outcome per item, in order. The state on disk decides each one.
std::vector<DeleteOutcome> recycle_list(const std::vector<DeleteJobItem>& items,
                                        const std::atomic<bool>& stop, uint64_t target_ms,
                                        const DeleteSink& sink);
// One trash call for these exact paths (or the simulated trash of the test hooks); the errno of each
// failed item, 0 for those that went.
std::vector<int> recycle_paths(const std::vector<std::string>& paths);

// Deletes the items for good; one outcome per item, in order.
std::vector<DeleteOutcome> delete_permanent_list(const std::vector<DeleteJobItem>& items,
                                                 const std::atomic<bool>& stop, const DeleteSink& sink);

struct PermanentItemResult {
  std::optional<std::string> first_failed;
  std::optional<int> first_errno;  // why it stayed, where that says more than a fresh look would
  uint64_t files_done = 0, bytes_done = 0, freed = 0, files_left = 0, bytes_left = 0;
  bool stopped = false;
};
PermanentItemResult delete_permanent_item(const std::string& path, const std::atomic<bool>& stop,
                                          const DeleteSink& sink);

// Free bytes for this user on the file system of the path, or of its nearest existing ancestor.
std::optional<uint64_t> free_space_of(const std::string& path);

// Removes the entry `name` of an open folder and, when it is a real folder, everything below it,
// entering no link and no other mount; 0 or the first errno.
int remove_tree_at(int dirfd, const std::string& name);

}  // namespace kv
