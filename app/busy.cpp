/*
 * Keeps one process-wide count of running jobs for each BusyKind behind a single mutex. A BusyMark
 * adds one to its kind when built and takes it away when destroyed. busy_job names the first kind,
 * in enum order, that has a running job, and the refusal texts wrap that name.
 */
#include "app/busy.h"

#include <fmt/format.h>

#include <array>
#include <mutex>

namespace kv::app {

namespace {

struct BusySlot {
  std::mutex lock;
  std::array<int, 4> running{};  // per BusyKind
};

BusySlot& busy_slot() {
  static BusySlot slot;
  return slot;
}

// Indexed by the value of BusyKind, so the entries must keep the enum's order.
constexpr std::array<const char*, 4> busy_names = {"搬移資料夾", "刪除", "合併重複檔案", "壓縮"};

}  // namespace

BusyMark::BusyMark(BusyKind kind) : kind_(kind) {
  std::lock_guard guard(busy_slot().lock);
  ++busy_slot().running[static_cast<size_t>(kind_)];
}

BusyMark::~BusyMark() {
  std::lock_guard guard(busy_slot().lock);
  --busy_slot().running[static_cast<size_t>(kind_)];
}

std::optional<std::string> busy_job() {
  std::lock_guard guard(busy_slot().lock);
  for (size_t i = 0; i < busy_names.size(); ++i)
    if (busy_slot().running[i] > 0) return std::string(busy_names[i]);
  return std::nullopt;
}

std::string close_refusal_text(const std::string& job) {
  return fmt::format("{}還在進行，請等它完成再關閉，免得檔案只處理到一半。", job);
}

std::string restart_refusal_text(const std::string& job) {
  return fmt::format("{}還在進行，請等它完成再以系統管理員身分重新啟動，免得檔案只處理到一半。", job);
}

}  // namespace kv::app
