// Diagnostic lines on standard error: "{:>8.0} ms [tag] text", timed from the process's first clock read.
// Any thread may write; a line is formatted first and written in one call so lines never interleave.
#pragma once

#include <string_view>

namespace kv {

// Milliseconds since the start instant; the first call anywhere sets that instant (main calls it first).
double ms_since_start();

// Writes "{ms:>8.0} ms [tag] text\n" to standard error; a failed write is ignored.
void log_line(std::string_view tag, std::string_view text);

}  // namespace kv
