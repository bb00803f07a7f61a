/*
 * Reads the launch switches by exact whole-argument match into LaunchOptions, and writes them out
 * as a compact JSON object with null for each absent value.
 */
#include "app/options.h"

#include <algorithm>
#include <string_view>

#include "app/router.h"

namespace kv::app {

namespace {

std::optional<std::string> valued(std::span<const std::string> args, std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
  // The first occurrence decides. A valued switch given as the last argument counts as absent.
  // Otherwise the next argument is taken as it is: "--scan --mft" gives scan = "--mft", and it
  // also sets mft.
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

std::optional<std::string> one_of(std::optional<std::string> value, std::string_view a, std::string_view b) {
  // Any value other than the two allowed words is dropped as if the switch were absent. For
  // example, "--theme blue" leaves theme unset.
  if (value && (*value == a || *value == b)) return value;
  return std::nullopt;
}

bool flag(std::span<const std::string> args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

}  // namespace

LaunchOptions parse_launch_options(std::span<const std::string> args) {
  LaunchOptions o;
  o.scan = valued(args, "--scan");
  o.theme = one_of(valued(args, "--theme"), "dark", "light");
  o.onboarding = one_of(valued(args, "--onboarding"), "show", "skip");
  o.simulate_network = flag(args, "--simulate-network");
  o.move_base = valued(args, "--move-base");
  o.export_dir = valued(args, "--export-dir");
  o.mft = flag(args, "--mft");
  return o;
}

// Keys are written in a fixed order. An absent optional value becomes null, and a flag that is not
// set becomes false.
std::string launch_options_json(const LaunchOptions& o) {
  JsonObjectWriter obj;
  json_entry_text(obj, "scan", o.scan);
  json_entry_text(obj, "theme", o.theme);
  json_entry_text(obj, "onboarding", o.onboarding);
  json_entry_bool(obj, "simulateNetwork", o.simulate_network);
  json_entry_text(obj, "moveBase", o.move_base);
  json_entry_text(obj, "exportDir", o.export_dir);
  json_entry_bool(obj, "mft", o.mft);
  return std::move(obj).finish();
}

}  // namespace kv::app
