// The volume, drive, system and low-load commands: what the page learns about the machine before and
// around a scan, and the pace of scans of network folders.

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "app/commands/registry.h"
#include "app/router.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/scan/lowload.h"
#include "core/scan/volumes.h"

namespace kv::app {

namespace {

// The page's drive cards ask for every volume; a dead one must not hold a card up for longer.
constexpr std::chrono::seconds kVolumeDeadline{2};

OrderedJson volume_info_json(const VolumeInfo& v) {
  OrderedJson j = OrderedJson::object();
  j["root"] = v.root;
  j["letter"] = v.letter;
  j["label"] = v.label;
  j["fs"] = v.fs;
  j["kind"] = v.kind;
  j["total"] = v.total;
  j["free"] = v.free;
  j["cluster"] = v.cluster;
  j["ready"] = v.ready;
  j["timedOut"] = v.timed_out;
  return j;
}

Reply volume_info_command(const Args& args, CommandContext&) {
  auto root = args.get<std::string>("root");
  if (!root) return reply_error(root.error());
  auto start = std::chrono::steady_clock::now();
  VolumeInfo v = volume_info_with_deadline(*root, kVolumeDeadline);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  log_line("ipc", fmt::format("volume_info {}: {:.0f} ms{}", *root, ms, v.timed_out ? " (timed out)" : ""));
  return reply_json(json_dump(volume_info_json(v)));
}

Reply drive_roots_command(const Args&, CommandContext&) {
  OrderedJson list = OrderedJson::array();
  for (const DriveEntry& d : list_drives()) {
    OrderedJson j = OrderedJson::object();
    j["root"] = d.root;
    j["letter"] = d.letter;
    j["kind"] = d.kind;
    list.push_back(std::move(j));
  }
  return reply_json(json_dump(list));
}

Reply system_info_command(const Args&, CommandContext&) {
  OrderedJson j = OrderedJson::object();
  j["elevated"] = process_elevated();
  j["cpus"] = processor_count();
  return reply_json(json_dump(j));
}

Reply set_low_load_command(const Args& args, CommandContext&) {
  auto threads = args.get<uint64_t>("threads");
  if (!threads) return reply_error(threads.error());
  auto rate = args.get<uint32_t>("rate");
  if (!rate) return reply_error(rate.error());
  set_low_load(*threads, *rate);
  return reply_null();
}

Reply low_load_settings_command(const Args&, CommandContext&) {
  LowLoadSettings s = low_load_settings();
  OrderedJson j = OrderedJson::object();
  j["threads"] = s.threads;
  j["rate"] = s.rate;
  return reply_json(json_dump(j));
}

}  // namespace

void register_volume_commands(Router& r) {
  // A hung mount holds its call up to the deadline: keep those waits off the short-command pool.
  register_command(r, "volume_info", volume_info_command, Pool::Blocking);
  register_command(r, "drive_roots", drive_roots_command, Pool::Worker);
  register_command(r, "system_info", system_info_command, Pool::Worker);
  register_command(r, "set_low_load", set_low_load_command, Pool::Worker);
  register_command(r, "low_load_settings", low_load_settings_command, Pool::Worker);
}

}  // namespace kv::app
