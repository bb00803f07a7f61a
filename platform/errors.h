// Operating-system errors as values: errno with its message text, and the nearest Windows error code
// that the user-facing message tables are keyed by.
#pragma once

#include <string>

namespace kv {

struct OsError {
  int code = 0;         // errno; 0 when the error carries no code
  std::string message;  // "{strerror} (os error {code})", or the error's own description when code is 0
};

// "No such file or directory (os error 2)"
std::string os_error_text(int code);
// The current errno as an OsError.
OsError last_os_error();
OsError os_error(int code);
// The Windows error code closest in meaning to an errno; 0 when none is close.
int windows_error_code(int errno_code);

}  // namespace kv
