// The file-owners job: which accounts own the files below one folder, with files and bytes per account.
// Runs on a copy of the tree, off the tree lock; owner queries go to a small pool of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/model/tree.h"

namespace kv {

// Distinct owners one result can number; files of any further owner count as unreadable.
inline constexpr size_t OWNERS_MAX = 65536;

struct OwnerFile {
  std::string path;
  uint32_t id = 0;
  uint64_t size = 0;
};

struct OwnerRow {
  std::string name;
  uint64_t bytes = 0;
  uint64_t files = 0;
  uint16_t owner = 0;
};

struct OwnersResult {
  std::vector<OwnerRow> rows;  // largest bytes first
  std::unordered_map<uint32_t, uint16_t> owner_of;
  uint64_t unreadable = 0;
  uint32_t root = 0;
};

struct OwnersProgress {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
  std::atomic<bool> cancel{false};
};

struct OwnersJob {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  OwnersProgress progress;
  uint64_t scan_id = 0;
  std::atomic<bool> running{true};
  mutable std::mutex result_lock;  // guards elapsed_ms and result
  std::optional<double> elapsed_ms;
  std::shared_ptr<const OwnersResult> result;
};

// The owner of one file: a uid, or none when it cannot be read.
using OwnerQuery = std::function<std::optional<uint32_t>(const std::string& path)>;
// The display name of a uid; none when the uid has no account.
using AccountQuery = std::function<std::optional<std::string>(uint32_t uid)>;

// Files below `id` (the start node itself when it is a file), live nodes only, in walk order.
std::vector<OwnerFile> owners_walk(const Tree& tree, uint32_t id);

// Looks every file up (cancel leaves the rest unread), groups them by owner in walk order and names
// each owner once on the calling thread.
OwnersResult owners_collect(const Tree& tree, uint32_t id, OwnersProgress& progress, const OwnerQuery& query,
                            const AccountQuery& account, size_t threads = 8);

// The account name for a uid, or "{uid}（已不存在的帳戶）" when it has none.
std::string owner_display_name(uint32_t uid, const AccountQuery& account);

void owners_job_finish(OwnersJob& job, std::shared_ptr<const OwnersResult> result);

// Node ids of `owner`'s files that the tree still holds, largest first, cut to `limit`.
std::vector<uint32_t> owner_files_list(const Tree& tree, const OwnersResult& result, uint16_t owner,
                                       size_t limit);

}  // namespace kv
