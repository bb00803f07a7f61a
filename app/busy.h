// Jobs that change files (move, delete, hard-link merge, compression) mark themselves here while they
// run, so that closing the window or an elevated restart waits for them instead of cutting them off.
#pragma once

#include <optional>
#include <string>

namespace kv::app {

enum class BusyKind { Move, Delete, Merge, Compress };

// Held by a job for as long as it changes files.
class BusyMark {
 public:
  explicit BusyMark(BusyKind kind);
  ~BusyMark();
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  BusyKind kind_;
};

// The name of a running job for the user ("刪除", ...), none when nothing is running.
std::optional<std::string> busy_job();

// The refusals shown instead of closing or restarting while `job` runs.
std::string close_refusal_text(const std::string& job);
std::string restart_refusal_text(const std::string& job);

}  // namespace kv::app
