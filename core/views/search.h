// The search and filter engine: the query record, its preparation and debug text, the parallel node
// test, and the ranked result; plus the treemap filter's matched bytes with its one-entry cache.
// Everything reads the tree only; the caller holds the tree lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/tree.h"

namespace kv {

struct Query {
  std::string text;
  std::optional<uint8_t> category;
  std::vector<uint8_t> cats;
  uint64_t min_size = 0;
  uint64_t max_size = 0;
  std::vector<std::string> exts;
  bool files_only = false;
  uint32_t older_than_days = 0;
  uint32_t scope = 0;
  bool empty_dirs = false;
  bool installers = false;
  uint64_t now = 0;
  uint64_t limit = 0;
};

inline constexpr uint64_t SEARCH_DEFAULT_LIMIT = 500;

// "Query { text: \"abc\", category: None, ... }": identifies a record exactly, for caching.
std::string query_debug_text(const Query& q);

struct SearchHit {
  uint64_t size = 0;
  uint32_t id = 0;
};

struct SearchResult {
  std::vector<uint32_t> ids;
  uint64_t total = 0;
  uint64_t total_size = 0;
  double elapsed_ms = 0;
};

bool wildcard_match(std::string_view pattern, std::string_view name);
bool is_installer_name(std::string_view lower_name);
bool ext_in_list(const std::vector<std::string>& exts, std::string_view lower_name);

// The prepared values a search tests with (exposed for tests).
struct PreparedQuery {
  enum class Text { None, Substring, Wildcard } text_kind = Text::None;
  std::string text;
  std::vector<std::string> exts;
  bool files_only = false;
  uint64_t now = 0;
  uint64_t cutoff = 0;
  uint64_t limit = SEARCH_DEFAULT_LIMIT;
};
PreparedQuery prepare_query(const Query& q);

// Every matching node in ascending id order, scope applied, no limit.
std::vector<SearchHit> search_hits(const Tree& tree, const Query& q);
SearchResult search_run(const Tree& tree, const Query& q);

// Per node: the bytes of the hits at or below it (a hit of 0 bytes counts 1).
using MatchedBytes = std::shared_ptr<const std::vector<uint64_t>>;
std::vector<uint32_t> hit_ids(const std::vector<SearchHit>& hits);
std::vector<uint64_t> matched_bytes(const Tree& tree, const std::vector<uint32_t>& ids);
// The matched bytes of the query over the tree, from the one-entry cache when the query, the scan and
// the tree's generation are unchanged; a miss searches and logs one "[filter]" line.
MatchedBytes treemap_highlight(uint64_t scan_id, const Tree& tree, const Query& q);

}  // namespace kv
