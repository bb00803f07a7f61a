// Text onto the desktop clipboard. The window installs the writer (the clipboard belongs to its GTK
// main loop); without one the answer is "無法寫入剪貼簿". Under the test hooks,
// KORVELUND_TEST_CLIPBOARD names a file that receives the text instead.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kv {

using ClipboardWriter = std::function<std::expected<void, std::string>(std::string_view text)>;

void set_clipboard_writer(ClipboardWriter writer);
std::expected<void, std::string> clipboard_set_text(std::string_view text);

}  // namespace kv
