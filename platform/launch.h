// Handing an item to the desktop: its file:// address, the file manager's ShowItems over the session
// bus (GDBus, 5 s) with the system opener of the parent folder as the fallback.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kv {

// Each byte outside A-Z a-z 0-9 - . _ ~ / as %XX: file addresses and .trashinfo Path values.
std::string percent_encode_path(std::string_view bytes);
// "file://" and the exact bytes, percent-encoded as above.
std::string file_uri(std::string_view path);

// Shows the item selected in a file-manager window; without one on the bus, opens its parent folder.
// The system's error text when neither could be asked.
std::expected<void, std::string> reveal_in_file_manager(const std::string& path);

// With KORVELUND_TEST_HOOKS=1, KORVELUND_TEST_LAUNCH_LOG (opens) or KORVELUND_TEST_REVEAL_LOG (reveals)
// naming a file, the launch is appended to it as "open <target>" or "reveal <uri>" instead of being
// made; true when recorded.
bool record_launch_for_tests(std::string_view what, std::string_view target);

}  // namespace kv
