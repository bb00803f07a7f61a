// Launch switches read once at start-up into LaunchOptions, and their JSON for the page.
// Switches are exact whole arguments; a valued switch takes the next argument whatever it is.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace kv::app {

struct LaunchOptions {
  std::optional<std::string> scan;
  std::optional<std::string> theme;       // "dark" or "light"
  std::optional<std::string> onboarding;  // "show" or "skip"
  bool simulate_network = false;
  std::optional<std::string> move_base;
  std::optional<std::string> export_dir;
  bool mft = false;
};

// `args` are the arguments after the program path.
LaunchOptions parse_launch_options(std::span<const std::string> args);

// {"scan","theme","onboarding","simulateNetwork","moveBase","exportDir","mft"}, compact, null when absent.
std::string launch_options_json(const LaunchOptions& options);

}  // namespace kv::app
