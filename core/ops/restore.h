// Putting trashed items back: reading .trashinfo records, picking each requested path's newest copy in
// the time window, and moving it back without overwriting anything or following a link.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "platform/launch.h"  // percent_encode_path, the .trashinfo Path form
#include "platform/trash.h"

namespace kv {

struct TrashInfo {
  std::string path;           // the original path's exact bytes, absolute
  int64_t deleted_local = 0;  // DeletionDate read as local time
  int64_t deleted_utc = 0;    // the same text read as UTC
};

// One .trashinfo text. Relative Path values are taken against `topdir` (none: refused); a Path with a
// ".." part, bad percent escapes or a NUL, a missing group, key or bad date give none.
std::optional<TrashInfo> parse_trashinfo(std::string_view text, std::string_view topdir);
// "%41b" -> "Ab"; none for a broken escape or a NUL byte.
std::optional<std::string> percent_decode(std::string_view text);
// "YYYY-MM-DDThh:mm:ss" as local time and as UTC.
std::optional<std::pair<int64_t, int64_t>> parse_deletion_date(std::string_view text);

struct RestoreRequest {
  uint64_t from = 0;
  uint64_t until = 0;
  std::vector<std::string> paths;  // display text of the original paths
};

struct RestoreResult {
  std::vector<std::string> restored, missing, exists;
};

// The deletion-time window of an entry: from two minutes before the job started (or the entry was
// written, whichever is earlier) to ten minutes after the entry.
std::pair<uint64_t, uint64_t> restore_window(uint64_t at, std::optional<uint64_t> started);

// The comparison key of a path: lossy UTF-8, trailing '/' trimmed (exact otherwise).
std::string restore_key(std::string_view path);

// Restores from the given trashes. An item comes back only into an empty place: otherwise, or when the
// move fails, it stays in the trash with its record.
RestoreResult restore_from_trashes(const RestoreRequest& request, const std::vector<TrashDir>& trashes);

// The request and result as JSON ({from, paths, until} in, {restored, missing, exists} out), restoring
// from this user's trashes for those paths.
std::expected<Json, std::string> history_restore_script(const Json& request);

}  // namespace kv
