// The shell's own commands: about, data_notice, open_data_dir, restart_as_admin and launch_options.
// The pieces the commands are made of are public so tests can check them without a window.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv::app {

class Router;
struct AppHandle;

void register_shell_commands(Router& router);

inline constexpr const char* build_date_text = "2026-11-02";
inline constexpr const char* elevation_refused_text =
    "沒有取得系統管理員權限（可能在權限確認視窗按了「否」）";
inline constexpr const char* elevation_missing_text =
    "沒有取得系統管理員權限：這台電腦沒有可以詢問權限的程式（pkexec）";
inline constexpr const char* control_character_text = "這個路徑含有控制字元，無法帶到重新啟動的程式。";

// {"name","nameEn","version","buildDate","dataDir"}, the data folder resolved now.
std::string about_json();
// {"kind","message"}; both empty when no notice was stored.
std::string data_notice_json();

// The program that asks for administrator rights: pkexec, or with the test hooks on,
// KORVELUND_TEST_PKEXEC when set.
std::string elevation_program();

// The argument vector of the elevated start: the asker, then `env` carrying the display variables that
// pkexec would drop (when the executable's path allows it), the executable, and "--scan" path when given.
std::vector<std::string> elevated_argv(const std::string& asker, const std::string& exe,
                                       const std::optional<std::string>& path,
                                       const std::function<const char*(const char*)>& getenv_fn);

// The command's body: refuses while a file job runs or for a path with a control character, starts the
// elevated instance, and on success asks the application to exit with 0.
std::expected<void, std::string> restart_as_admin(const std::optional<std::string>& path,
                                                  const AppHandle& app);

}  // namespace kv::app
