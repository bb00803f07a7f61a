// The user's private temporary folder: a per-user folder under $TMPDIR (else /tmp), mode 0700 and
// owned by the user, never a fixed name that another account could have made first.
#pragma once

#include <expected>
#include <string>

#include "platform/errors.h"

namespace kv {

// Creates the folder when missing; refuses one that is a link, another account's, or open to others.
std::expected<std::string, OsError> user_temp_dir();

}  // namespace kv
