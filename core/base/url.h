// Which addresses the program may send to or fetch from: https anywhere, plain http only to this
// machine (localhost, 127.0.0.1, [::1]).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kv {

inline constexpr std::string_view kUpdateUrlText = "更新來源必須是 https 網址";

// Nothing, or "更新來源必須是 https 網址".
std::expected<void, std::string> check_update_url(std::string_view url);

}  // namespace kv
