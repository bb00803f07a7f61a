// The operation history in the active data folder: new entries, appends and every other
// load-change-save, each under one process-wide lock and a file lock against a second running copy.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/ops/history.h"

namespace kv::app {

using history::Entry;
using history::Item;

// history.json in the active data folder; asked afresh each time.
std::string history_path();

// An entry made now (or at `now`): id = seconds * 1000, at = seconds, not undone.
Entry history_entry_new(std::string kind, std::vector<Item> items, uint64_t bytes,
                        std::optional<std::string> target, std::string note);
Entry history_entry_new(std::string kind, std::vector<Item> items, uint64_t bytes,
                        std::optional<std::string> target, std::string note,
                        std::chrono::system_clock::time_point now);

// Loads the list, lets `change` edit it, saves it. An unparsable file is set aside as
// history.json.bad first; one that cannot be read fails the save rather than be overwritten.
std::expected<void, std::string> history_update(const std::function<void(std::vector<Entry>&)>& change);

// Inserts the entry; a failed save writes "[history] save failed: {}" and is otherwise ignored.
void history_append(Entry entry);

// The entries in the data folder (empty for a missing or unreadable file).
std::vector<Entry> history_entries();

// The history list reply: the file's entries in order, compact.
std::string history_list_json(const std::vector<Entry>& entries);

// True when `link` is a junction the program made: the newest "move" entry not undone whose first item
// is `link` names as its target the folder the link points to.
bool junction_is_recorded(const std::string& link);

}  // namespace kv::app
