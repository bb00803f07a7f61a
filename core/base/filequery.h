// A small pool of plain threads for per-file queries (stat, owner): a query that hangs on a dead
// network mount blocks only these threads, never the shared compute pool that searches and scans use.
#pragma once

#include <cstddef>
#include <functional>

namespace kv {

inline constexpr size_t FILE_QUERY_THREADS = 8;

// Calls fn(i) for every i in [0, count) on at most `threads` threads (the caller's included) and
// returns when all calls have returned.
void run_file_queries(size_t count, const std::function<void(size_t)>& fn,
                      size_t threads = FILE_QUERY_THREADS);

}  // namespace kv
