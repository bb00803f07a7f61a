// The broken-file job's wait for tests and benchmarks: blocks until the job in the slot has ended.
#pragma once

#include <chrono>

namespace kv::app {

// False when the job is still running after `limit`.
bool broken_job_wait(std::chrono::milliseconds limit);

}  // namespace kv::app
