/*
 * Builds the shared scan record with a one-node tree, and signals a scan's end through an atomic
 * flag, a mutex and a condition variable that waiters share.
 */
#include "core/model/scanrec.h"

#include <algorithm>

#include "core/base/json.h"
#include "core/model/rows.h"

namespace kv {

std::shared_ptr<ScanShared> scan_shared_new(std::string root, uint32_t root_mtime) {
  auto shared = std::make_shared<ScanShared>();
  Tree& t = shared->tree;
  // Room for the first batches of a walk without growing the node list.
  t.nodes.reserve(65536);
  Node r;
  r.mtime = root_mtime;
  // The name length sits in the low ten bits of flags, so a root longer than 1023 bytes records
  // only 1023 of them, while names keeps the whole string.
  r.flags = static_cast<uint16_t>(std::min(root.size(), MAX_NAME_LEN)) | FLAG_DIR | FLAG_PENDING;
  t.nodes.push_back(r);
  t.names = root;
  shared->root = std::move(root);
  return shared;
}

void scan_mark_done(ScanShared& scan) {
  {
    std::lock_guard guard(scan.done_lock);
    // Setting the flag under done_lock means a waiter cannot test it and then miss the
    // notification.
    scan.done.store(true);
  }
  scan.done_cv.notify_all();
}

bool scan_wait_done(ScanShared& scan, std::chrono::milliseconds timeout) {
  std::unique_lock lock(scan.done_lock);
  return scan.done_cv.wait_for(lock, timeout, [&] { return scan.done.load(); });
}

std::string scan_started_json(const ScanStarted& s) {
  JsonObjectWriter w;
  json_entry_u64(w, "scanId", s.scan_id);
  w.key("root");
  json_write_string(w.out, s.root);
  return std::move(w).finish();
}

}  // namespace kv
