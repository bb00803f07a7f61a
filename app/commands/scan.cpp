// Starting and cancelling a scan: probe the folder, choose how it is read, start the scan's
// threads and only then make it the loaded scan.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/commands/registry.h"
#include "app/datadir.h"
#include "app/log.h"
#include "app/router.h"
#include "app/scanstart.h"
#include "app/scanthread.h"
#include "app/state.h"
#include "core/scan/access.h"
#include "core/scan/exclude.h"
#include "core/scan/lowload.h"
#include "core/scan/volumes.h"
#include "core/scan/walk.h"
#include "platform/volume.h"

namespace kv::app {

namespace {

constexpr std::chrono::seconds kVolumeProbeDeadline{2};

bool rules_empty(const ExcludeRules& r) {
  return r.names.empty() && r.paths.empty() && r.globs.empty();
}

Reply start_scan_command(const Args& args, CommandContext& ctx) {
  auto typed = args.get<std::string>("path");
  if (!typed) return reply_error(std::move(typed.error()));
  AppState& state = ctx.state;
  log_line("ipc", "start_scan " + *typed);
  // Every check and message below speaks of the folder meant, with "~" already the home folder.
  const std::optional<std::string> path = expand_home_prefix(*typed);

  // The mount table is read once; every decision below is taken from this one reading.
  const std::vector<MountEntry> mounts = current_mounts();
  const bool probe_remote =
      is_unc_path(*path, mounts) || is_network_path(*path, state.launch.simulate_network, mounts);
  if (auto problem = check_folder_task(*path, probe_remote)) {
    log_line("scan", "cannot start: " + *problem);
    return reply_error(std::move(*problem));
  }

  auto checked = scan_root_check(*path);
  if (!checked) return reply_error(fmt::format("無法掃描「{}」：{}", *path, checked.error()));
  std::shared_ptr<ScanShared> scan = std::move(checked->shared);
  const uint64_t scan_id = take_scan_id(state);
  const std::string root = scan->root;

  ScanMethodInputs in;
  const ScanRootInfo where = resolve_scan_root(root, mounts);
  in.remote = state.launch.simulate_network || where.network;
  const ExcludeRules rules = exclude_load(active_data_dir());
  in.has_rules = !rules_empty(rules);
  in.on_volume = where.drive.has_value();
  in.whole_volume = where.whole_volume;
  in.elevated = !in.remote && process_elevated();
  in.mft_switch = state.launch.mft;
  in.mft_reader = !in.remote && in.on_volume && ntfs_volume_readable(where.drive->root);
  in.low_load = low_load_settings();
  const ScanMethod method = choose_scan_method(in);

  ScanOptions options;
  options.threads = method.threads;
  options.rate = method.rate;
  options.below_normal = false;
  options.exclusions = std::make_shared<const ExcludeMatcher>(exclude_matcher_new(rules));

  ProgressContext context;
  context.mode = method.use_mft ? "mft" : "walk";
  context.storage = where.storage;
  context.low_load = in.remote;

  if (in.whole_volume && !method.use_mft) {
    // A whole-volume walk's allocated bytes approach the volume's used bytes: a measure of the work.
    VolumeInfo v = volume_info_with_deadline(root, kVolumeProbeDeadline);
    if (v.ready && !v.timed_out && v.total > v.free) scan->work_total.store(v.total - v.free);
  }

  // The scan thread exists before the swap; it waits until the scan is the loaded one, so a failed
  // start leaves the previous scan loaded and untouched.
  ScanJob job{checked->native_root, options, scan, scan_id, method.use_mft};
  std::promise<void> go;
  if (auto started = start_scan_thread(state, std::move(job), go.get_future()); !started) {
    return reply_error(std::move(started.error()));
  }
  install_scan(state, LoadedScan{scan, scan_id});
  go.set_value();

  // The scan runs either way; without this thread it only sends no progress.
  if (auto progress = start_progress_thread(ctx.app.events, scan_id, scan, std::move(context)); !progress) {
    log_line("scan", "progress thread not started: " + progress.error());
  }
  return reply_json(scan_started_json(ScanStarted{scan_id, root}));
}

Reply cancel_scan_command(const Args&, CommandContext& ctx) {
  cancel_current_scan(ctx.state);
  return reply_null();
}

}  // namespace

ScanMethod choose_scan_method(const ScanMethodInputs& in) {
  ScanMethod m;
  if (in.remote) {
    m.threads = in.low_load.threads;
    m.rate = in.low_load.rate;
    return m;
  }
  m.use_mft =
      in.mft_reader && in.on_volume && in.elevated && ((in.whole_volume && !in.has_rules) || in.mft_switch);
  return m;
}

std::optional<std::string> check_folder_task(const std::string& path, bool remote) {
  return check_folder(path, remote ? 8 : 3, 0);
}

void register_scan_commands(Router& r) {
  // The folder probe and the volume facts may each wait seconds: keep them off the short-command pool.
  register_command(r, "start_scan", start_scan_command, Pool::Blocking);
  register_command(r, "cancel_scan", cancel_scan_command);
}

}  // namespace kv::app
