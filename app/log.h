// The diagnostic log for app code: the core clock and line writer, plus a formatting front end.
// One format for the whole program: "{:>8.0} ms [tag] text", control characters escaped.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/base/log.h"

namespace kv::app {

using kv::log_format_line;
using kv::log_line;
using kv::log_safe;
using kv::ms_since_start;

template <class... T>
void log(std::string_view tag, fmt::format_string<T...> format, T&&... args) {
  log_line(tag, fmt::format(format, std::forward<T>(args)...));
}

}  // namespace kv::app
