// Replacing a copy by a hard link of the kept file, checked on open descriptors so that a copy that
// changed, another owner's file or a file on another device is never replaced. Killed at any step,
// every name still holds its own bytes or a link of the kept file; at most a temporary name is left.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "platform/fileread.h"

namespace kv {

enum class LinkMerged { Merged, Skipped };  // Skipped: the copy already is the kept file

struct LinkMergeFailure {
  enum Kind {
    Open,         // the copy cannot be opened
    OtherDevice,  // the copy's folder is on another file system
    Differs,      // other size or bytes, or it changed while being merged
    Owner,        // other owner, group or mode bits
    Link,         // the temporary link cannot be made
    Replace,      // the exchange or rename failed
    Remove,       // the old copy's temporary name could not be removed (the copy is merged)
  };
  Kind kind;
  int err = 0;
};

// Test seam: called after step 2 (temporary link made), 3 (copy re-checked) and 4 (names swapped).
struct LinkMergeHooks {
  std::function<void(int step)> after_step;
};

// `keep` is the kept file, open; `copy` the exact path of the copy to replace.
std::expected<LinkMerged, LinkMergeFailure> merge_into_hardlink(const OpenedFile& keep,
                                                                const std::string& copy,
                                                                const LinkMergeHooks& hooks = {});

// Byte-for-byte equality of two open files from their start, `size` bytes each.
bool same_bytes(int a, int b, uint64_t size);

}  // namespace kv
