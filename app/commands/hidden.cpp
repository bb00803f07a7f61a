// hidden_space: for a scan of a whole local volume, what the volume counts as used that no folder of the
// scan shows. It waits for the volume (up to 2 s), so it runs on the blocking pool.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"
#include "core/ops/trash.h"
#include "core/scan/volumes.h"
#include "core/views/hidden.h"
#include "core/views/hiddenlinks.h"
#include "platform/trash.h"

namespace kv::app {

namespace {

using namespace std::chrono_literals;

struct HiddenVolumeFacts {
  VolumeInfo volume;
  std::optional<uint64_t> recycle;
  std::optional<uint64_t> fs;
  bool ntfs = false;
  std::vector<std::string> trash_dirs;
};

bool is_ntfs_type(const std::string& fs) {
  return fs == "ntfs" || fs == "ntfs3" || fs == "fuseblk" || fs == "fuse.ntfs-3g";
}

// Bytes the browser tests add to the volume's used space, so a small mount can pass the banner's threshold.
uint64_t test_extra_used() {
  const char* hooks = std::getenv("KORVELUND_TEST_HOOKS");
  const char* v = std::getenv("KORVELUND_TEST_HIDDEN_EXTRA_USED");
  if (!hooks || std::strcmp(hooks, "1") != 0 || !v) return 0;
  return std::strtoull(v, nullptr, 10);
}

HiddenVolumeFacts hidden_volume_facts(const std::string& drive) {
  HiddenVolumeFacts f;
  f.volume = volume_info_with_deadline(drive, 2s);
  const BinInfo bin = bin_info_for_volume(drive);
  f.recycle = bin.bytes;
  for (const TrashDir& t : trashes_of_mount(drive)) f.trash_dirs.push_back(t.dir);
  f.ntfs = is_ntfs_type(f.volume.fs);
  if (f.ntfs) {
    if (process_elevated()) f.fs = volume_mft_bytes(drive);
  } else if (f.volume.ready) {
    // Blocks the file system holds back for the administrator: readable by every user.
    f.fs = f.volume.reserved;
  }
  return f;
}

// The bytes counted more than once through hard links: remembered per scan and tree generation, else
// estimated from the root's files outside the tree lock.
std::optional<uint64_t> hidden_double_count(ScanShared& scan, uint64_t scan_id, uint64_t generation) {
  if (auto cached = hidden_link_cached(scan_id, generation)) return cached;
  std::vector<StatPlan> plans;
  {
    TreeGuard guard = lock_tree(scan, "hidden_space");
    plans = node_link_infos(guard.tree(), {{0}});
  }
  const uint64_t estimate = hidden_links_estimate(plans);
  hidden_link_store(scan_id, generation, estimate);
  return estimate;
}

Reply hidden_space_command(const Args&, CommandContext& ctx) {
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  const ScanRootInfo where = resolve_scan_root(session->shared->root, current_mounts());
  if (!where.drive || !where.whole_volume || where.network) return reply_null();
  const std::string drive = where.drive->root;
  const HiddenVolumeFacts facts = hidden_volume_facts(drive);
  uint64_t generation = 0;
  {
    TreeGuard guard = lock_tree(*session->shared, "hidden_space");
    if (!guard.tree().complete) return reply_null();
    generation = guard.tree().generation;
  }
  const std::optional<uint64_t> links = hidden_double_count(*session->shared, session->scan_id, generation);
  HiddenInputs in;
  in.drive = drive;
  const uint64_t total = facts.volume.total + test_extra_used();
  in.used = total > facts.volume.free ? total - facts.volume.free : 0;
  in.recycle = facts.recycle;
  in.fs = facts.fs;
  in.ntfs = facts.ntfs;
  in.trash_dirs = facts.trash_dirs;
  in.double_count = links;
  std::optional<HiddenReport> report;
  {
    TreeGuard guard = lock_tree(*session->shared, "hidden_space");
    report = hidden_space_report(guard.tree(), in);
  }
  return reply_json(hidden_space_json(report));
}

}  // namespace

void register_hidden_commands(Router& router) {
  register_command(router, "hidden_space", hidden_space_command, Pool::Blocking);
}

}  // namespace kv::app
