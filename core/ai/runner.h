// One AI helper program (claude, codex, curl) run to the end: its outputs as text and the messages
// the user sees when it cannot start or overruns its limit.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "platform/childproc.h"

namespace kv {

struct ProcessOutput {
  std::string stdout_text;  // lossy UTF-8
  bool success = false;
  std::string stderr_text;
};

// "無法執行：{}", the error text alone for a failed status query, or "等了 {} 秒沒有回應，已停止".
std::expected<ProcessOutput, std::string> ai_run_process(const ChildCommand& command, std::string_view input,
                                                         std::chrono::nanoseconds limit);

}  // namespace kv
