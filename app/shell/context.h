// The application configuration the window is built from: identity, version, the one window, the page
// files and the window services the page may call. Built once at start-up.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/shell/assets.h"
#include "app/shell/sizing.h"

namespace kv::app {

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre;  // after '-', empty for a release
};

// "1.0.1", "2.3.4-rc.1": numbers without leading zeros; build metadata after '+' is ignored.
std::expected<SemVer, std::string> parse_semver(std::string_view text);
std::string semver_text(const SemVer& v);

inline constexpr std::string_view app_version_text = KV_VERSION;

struct WindowSpec {
  std::string_view label = "main";
  std::string_view page = "index.html";
  std::string_view title = "科維倫德";
  LogicalSize initial = window_initial_size;
  LogicalSize min = window_min_size;
};

// What the page may ask of the window itself, besides the program's commands.
inline constexpr std::string_view allowed_shell_calls[] = {"dialog_open", "dialog_save", "set_theme",
                                                           "set_zoom"};

struct AppContext {
  std::string_view product_name = "Korvelund";
  SemVer version;
  std::string_view identifier = "dev.local.dalemark";
  std::string_view package_name = "dale-mark";
  std::string_view description = "Korvelund 科維倫德: a desktop application that finds what fills the disk";
  WindowSpec window;
  std::span<const Asset> assets;
};

// Fails when the version does not parse or the page document is missing from the built-in files.
std::expected<AppContext, std::string> app_context();

}  // namespace kv::app
