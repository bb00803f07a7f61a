// The facts a provider is shown about one folder (never file contents) and the explain prompt that
// carries the summaries of one batch.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/model/tree.h"

namespace kv {

struct FolderSummary {
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t files = 0;
  uint64_t folders = 0;
  std::vector<std::pair<std::string, uint64_t>> types;  // at most 6 extensions, most bytes first
  std::vector<std::string> subfolders;                  // names of at most 8 largest live subfolders
};

inline constexpr size_t kSummaryTypes = 6;
inline constexpr size_t kSummarySubfolders = 8;

// The caller holds the tree lock; `id` is below the node count.
FolderSummary ai_folder_summary(const Tree& tree, uint32_t id);
// Members path, sizeBytes, files, folders, types ([ext, bytes] pairs), subfolders.
OrderedJson ai_summary_value(const FolderSummary& s);
// The fixed instruction text, the summaries as one pretty JSON array, a line feed.
std::string ai_explain_prompt(const std::vector<FolderSummary>& summaries);

}  // namespace kv
