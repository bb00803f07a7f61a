/*
 * Runs one helper program through run_child and turns its result into text. Each failure kind
 * becomes one user-facing message, and both output streams pass through lossy_utf8 so invalid
 * bytes are replaced.
 */
#include "core/ai/runner.h"

#include <fmt/format.h>

#include "core/base/text.h"

namespace kv {

std::expected<ProcessOutput, std::string> ai_run_process(const ChildCommand& command, std::string_view input,
                                                         std::chrono::nanoseconds limit) {
  auto r = run_child(command, input, limit);
  if (!r) {
    switch (r.error().kind) {
      case ChildFailure::Kind::Start:
        return std::unexpected("無法執行：" + r.error().error.message);
      case ChildFailure::Kind::Status:
        return std::unexpected(r.error().error.message);
      case ChildFailure::Kind::TimedOut:
        // The limit is shown in whole seconds, truncated: a 90.5 s limit reads as 90.
        return std::unexpected(fmt::format("等了 {} 秒沒有回應，已停止",
                                           std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
  }
  // A program that ran but exited unsuccessfully is no error here; success and stderr_text carry
  // that.
  return ProcessOutput{lossy_utf8(r->out), r->success, lossy_utf8(r->err)};
}

}  // namespace kv
