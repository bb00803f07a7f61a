// The operation history file: every deletion, move, move back and merge the program made, newest first.
// The exact file form (pretty JSON, fixed key order, nulls for absent values), its strict reading and
// the identifier and capacity rules of an insertion.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace kv::history {

struct Item {
  std::string path;  // display text of the path as it was before the operation
  uint64_t size = 0;
  bool ok = false;
  bool operator==(const Item&) const = default;
};

struct Entry {
  uint64_t id = 0;   // creation seconds * 1000, raised above the newest entry on insertion
  uint64_t at = 0;   // creation, Unix seconds
  std::string kind;  // "recycle", "delete", "move", "move-back", "merge"
  std::vector<Item> items;
  uint64_t bytes = 0;
  std::optional<std::string> target;
  std::string note;
  std::optional<uint64_t> undone;   // Unix seconds of the undo
  std::optional<uint64_t> started;  // start of the job that wrote it (deletions), Unix seconds
  bool operator==(const Entry&) const = default;
};

inline constexpr size_t kMaxEntries = 300;

enum class LoadState { Missing, Ok, Unparsable, ReadError };

struct Loaded {
  LoadState state = LoadState::Missing;
  std::vector<Entry> entries;  // empty unless Ok
  std::string error;           // ReadError: the system's text; Unparsable: the reader's
};

// The entries as the file and the history list write them: eight keys each, nulls for absent values.
OrderedJson history_entries_json(const std::vector<Entry>& entries);
// The file's text for a list of entries: two-space indent, UTF-8 unescaped, no final line break.
std::string history_serialise(const std::vector<Entry>& entries);
// The whole text, strictly: any fault makes the whole file unreadable.
std::expected<std::vector<Entry>, std::string> history_parse(std::string_view text);

// Reads the file and says why nothing came back.
Loaded history_read(const std::string& path);
// The entries of the file; empty for a missing, unreadable or unparsable one.
std::vector<Entry> history_load(const std::string& path);
// Makes the parent folders, writes `<path>.tmp`, flushes it, renames it over the file, flushes the
// folder. Only one writer may run at a time (the caller holds the history lock).
std::expected<void, std::string> history_save(const std::string& path, const std::vector<Entry>& entries);
// Puts the entry at the front with an id above the newest and keeps the newest kMaxEntries.
void history_insert(std::vector<Entry>& entries, Entry entry);

// Unix seconds of a clock reading; 0 before 1970.
uint64_t unix_seconds_of(int64_t seconds_since_epoch);

}  // namespace kv::history
