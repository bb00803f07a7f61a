// Whether a path lies inside an installed program or a Python site-packages folder, judged from its
// names alone, and the protection text for a node_modules folder that is not the user's own project.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

inline constexpr uint8_t INSTALL_PROGRAM = 1;
inline constexpr uint8_t INSTALL_SITE_PACKAGES = 2;

inline constexpr std::string_view kInstalledText =
    "這是已安裝程式（VS Code、npm 全域工具…）自己的檔案，刪了程式會壞掉。";
inline constexpr std::string_view kNotAProjectText =
    "這是已安裝程式（VS Code、npm 全域工具…）自己的檔案，刪了程式會壞掉。（旁邊沒有 package-lock.json "
    "等鎖定檔或 .git，不像是你自己的專案）";

// One step (grandparent, parent, name), all lower case: 0, 1 or 2. Allocates nothing.
uint8_t install_flags_step(std::string_view g, std::string_view p, std::string_view n);
// The union over every component (split on '/' and '\', any case). A path equal to or below one of
// this system's OS or program folders (/usr, /opt, ...) counts as inside an installed program too.
uint8_t install_flags_of_path(std::string_view path);
// True for "/usr", "/usr/lib", "/opt/x" ...: the path is one of the OS or program folders or below one.
bool in_system_folder(std::string_view path);
// The text for a path through a node_modules folder that belongs to a program or to no project;
// nothing for the user's own project and for a path without node_modules.
std::optional<std::string> installed_reason(std::string_view path,
                                            const std::function<bool(const std::string&)>& exists);

}  // namespace kv
