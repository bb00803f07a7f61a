/*
 * Finds which accounts own the files below one node and sums files and bytes per account.
 * owners_walk lists the live files. owners_collect queries their owners in parallel, numbers each
 * new owner in walk order and sorts the rows by bytes. owners_job_finish publishes the result
 * under the job's lock before clearing running. owner_files_list maps an owner number back to node
 * ids.
 */
#include "core/views/owners.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/filequery.h"
#include "core/base/log.h"

namespace kv {

std::vector<OwnerFile> owners_walk(const Tree& tree, uint32_t id) {
  std::vector<OwnerFile> files;
  std::vector<uint32_t> stack{id};
  while (!stack.empty()) {
    const uint32_t at = stack.back();
    stack.pop_back();
    const Node& n = tree.nodes[at];
    if (n.removed()) continue;
    if (!n.is_dir()) {
      files.push_back({node_nt_path(tree, at), at, n.size});
      continue;
    }
    if (n.first_child == NO_NODE) continue;
    // Children occupy consecutive ids from first_child. Pushing them in ascending order pops the
    // highest id first, and a removed folder's whole subtree is skipped.
    for (uint32_t c = 0; c < n.child_count; ++c) stack.push_back(n.first_child + c);
  }
  return files;
}

std::string owner_display_name(uint32_t uid, const AccountQuery& account) {
  if (auto name = account(uid)) return *name;
  return fmt::format("{}（已不存在的帳戶）", uid);
}

OwnersResult owners_collect(const Tree& tree, uint32_t id, OwnersProgress& progress, const OwnerQuery& query,
                            const AccountQuery& account, size_t threads) {
  const std::vector<OwnerFile> files = owners_walk(tree, id);
  progress.total.store(files.size());
  std::vector<std::optional<uint32_t>> uids(files.size());
  run_file_queries(
      files.size(),
      [&](size_t i) {
        // Each task writes only its own slot, so no lock is needed; after a cancel the remaining
        // slots stay empty and count as unreadable.
        if (!progress.cancel.load(std::memory_order_relaxed)) uids[i] = query(files[i].path);
        progress.done.fetch_add(1, std::memory_order_relaxed);
      },
      threads);

  OwnersResult result;
  result.root = id;
  std::unordered_map<uint32_t, uint16_t> number_of;
  bool overflow_logged = false;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!uids[i]) {
      ++result.unreadable;
      continue;
    }
    auto it = number_of.find(*uids[i]);
    if (it == number_of.end()) {
      if (result.rows.size() >= OWNERS_MAX) {
        // A u16 owner number would wrap and merge accounts; count the file as unreadable instead.
        if (!overflow_logged)
          log_line("owners", fmt::format("more than {} owners; the rest count as unreadable", OWNERS_MAX));
        overflow_logged = true;
        ++result.unreadable;
        continue;
      }
      // Numbers follow first appearance and index rows only until the sort below; afterwards a
      // row's owner field, not its position, links it to owner_of.
      const auto number = static_cast<uint16_t>(result.rows.size());
      result.rows.push_back({owner_display_name(*uids[i], account), 0, 0, number});
      it = number_of.emplace(*uids[i], number).first;
    }
    OwnerRow& row = result.rows[it->second];
    row.bytes += files[i].size;
    row.files += 1;
    result.owner_of[files[i].id] = it->second;
  }
  std::sort(result.rows.begin(), result.rows.end(),
            [](const OwnerRow& a, const OwnerRow& b) { return a.bytes > b.bytes; });
  return result;
}

void owners_job_finish(OwnersJob& job, std::shared_ptr<const OwnersResult> result) {
  {
    std::lock_guard lock(job.result_lock);
    job.result = std::move(result);
    job.elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - job.started).count();
  }
  // Cleared only after the result is stored, so a reader that sees running false finds the result
  // under the lock.
  job.running.store(false);
}

std::vector<uint32_t> owner_files_list(const Tree& tree, const OwnersResult& result, uint16_t owner,
                                       size_t limit) {
  std::vector<uint32_t> ids;
  // Ids past the end of the given tree are dropped. Sizes for sorting come from that tree, with
  // the larger id first on ties.
  for (const auto& [id, number] : result.owner_of)
    if (number == owner && id < tree.size()) ids.push_back(id);
  std::sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) {
    const uint64_t sa = tree.nodes[a].size, sb = tree.nodes[b].size;
    return sa != sb ? sa > sb : a > b;
  });
  if (ids.size() > limit) ids.resize(limit);
  return ids;
}

}  // namespace kv
