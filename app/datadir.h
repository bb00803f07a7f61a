// Where the data folder is (override, XDG default, legacy folder) and its one-time move from the
// legacy folder with a file, byte and JSON-record count check; the move's one-shot notice for the page.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kv::app {

// KORVELUND_DATA_DIR when set and not empty, else DALE_MARK_DATA_DIR likewise, else none.
std::optional<std::string> data_dir_override();
// $XDG_DATA_HOME (absolute), else ~/.local/share; without a home, a private per-user folder (0700).
std::string data_dir_base();
struct DataDirCandidates {
  std::string legacy;  // base/dale-mark
  std::string fresh;   // base/Korvelund
};
DataDirCandidates data_dir_candidates();
// The new folder when it is a directory, else the legacy folder when it is one, else the new folder.
std::string data_dir();
// The folder every data file lives in: the override, else data_dir(). Never cached.
std::string active_data_dir();
// Creates the active data folder (missing parts 0700) and answers it, or the system's error text.
std::expected<std::string, std::string> ensure_data_dir();

struct FolderInventory {
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> records;  // relative path of each readable JSON file -> record count
  bool operator==(const FolderInventory&) const = default;
};

std::expected<FolderInventory, std::string> folder_inventory(const std::string& root);
std::string folder_inventory_text(const FolderInventory& inventory);
// Records of one JSON document: array length, member count (or the array of a small object), else 1.
uint64_t json_record_count(const std::string& text, bool* parsed = nullptr);

struct DataMigration {
  enum class Kind { NotNeeded, Moved, Failed };
  Kind kind = Kind::NotNeeded;
  FolderInventory inventory;  // Moved: the new folder after the move
  std::string text;           // Failed: why
};

// Test seams: run between the checks and the first rename, and between the rename and the second count.
struct MigrateHooks {
  std::function<void()> before_rename;
  std::function<void()> after_rename;
};

DataMigration data_folder_migrate(const std::string& legacy, const std::string& fresh,
                                  const MigrateHooks& hooks = {});

// The reason text for a failed rename with this errno.
std::string move_failure_reason(int err);
// "{message} (os error {code})"
std::string os_error_text(int err);

struct DataNotice {
  std::string kind;  // "moved", "failed" or empty
  std::string message;
};

// The notice a migration outcome gives (texts shown to the user).
DataNotice data_notice_for(const DataMigration& migration, const std::string& legacy,
                           const std::string& fresh);

// The process-wide one-shot cell: the first set wins, later ones are ignored (answer false).
bool data_notice_set(DataNotice notice);
std::optional<DataNotice> data_notice_get();

// Start-up step without an override: move the legacy folder, write its "[data]" line and store the notice.
void data_folder_startup_move();

}  // namespace kv::app
