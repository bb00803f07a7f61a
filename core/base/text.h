// Shared text helpers: full Unicode lower case, lossy UTF-8 decoding, number formats.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Valid UTF-8 is copied; each maximal invalid subsequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Unicode default lower-case mapping of the whole text (final sigma included); ASCII fast path.
std::string to_lower(std::string_view utf8);
// Unicode White_Space (tab to carriage return, space, NEL, no-break and the other typographic spaces).
bool is_white_space(char32_t cp);
// The text without the white space at either end; invalid UTF-8 is never trimmed.
std::string_view trim_white_space(std::string_view utf8);
// The non-empty pieces between separators, as views into the text.
std::vector<std::string_view> split_path_components(std::string_view text, char sep);

}  // namespace kv
