// Shared text helpers: full Unicode lower case, lossy UTF-8 decoding, number formats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Valid UTF-8 is copied; each maximal invalid subsequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// 64-bit FNV-1a of the bytes: the stable file names of per-root data files.
uint64_t fnv1a64(std::string_view bytes);
// Unicode default lower-case mapping of the whole text (final sigma included); ASCII fast path.
std::string to_lower(std::string_view utf8);
// Lower case character by character (full Unicode mapping, no context: a final sigma lowers as σ like
// any other), so a text's form never depends on its neighbours; for case-insensitive keys.
std::string to_lower_chars(std::string_view utf8);
// The text without Unicode White_Space at either end (invalid UTF-8 bytes count as text).
std::string_view trim_white_space(std::string_view utf8);
// The text in double quotes for diagnostic lines and cache keys: \\ and \" escaped, \t \r \n \0, and every
// control, format, private-use, unassigned, separator (but the ASCII blank) or combining character as
// \u{hex}; invalid UTF-8 bytes become U+FFFD.
std::string debug_quoted(std::string_view utf8);
// ASCII letters lowered, every other byte unchanged: for protocol words, addresses and fixed names.
std::string ascii_lower(std::string_view text);
// Equal but for the case of ASCII letters.
bool ascii_iequal(std::string_view a, std::string_view b);
// The non-empty pieces between separators, as views into the text.
std::vector<std::string_view> split_path_components(std::string_view text, char sep);

}  // namespace kv
