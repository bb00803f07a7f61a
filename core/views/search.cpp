/*
 * Finds tree nodes that match a Query and ranks them, and computes per-node matched bytes for
 * highlighting the treemap. prepare_query normalizes the text, extensions, time cutoff and limit
 * once. search_hits tests ids in fixed pieces in parallel and joins them in ascending id order
 * before applying the scope. search_run counts every hit and keeps the largest up to the limit.
 * treemap_highlight sums hits up the tree and caches the last answer.
 */
#include "core/views/search.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/views/treemap.h"

namespace kv {

namespace {

// Ids per piece of the parallel node test.
constexpr uint32_t PIECE = 4096;

uint64_t unix_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Clock times before the epoch clamp to 0.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// Bytes of the UTF-8 character that starts with `b`.
size_t char_len(unsigned char b) {
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

template <class T>
std::string list_text(const std::vector<T>& v, const std::function<std::string(const T&)>& one) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += one(v[i]);
  }
  return out + "]";
}

// Text after the last dot: "a.tar.gz" gives "gz", and a name with no dot gives an empty view.
std::string_view ext_of(std::string_view lower_name) {
  const size_t dot = lower_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return lower_name.substr(dot + 1);
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.size() >= needle.size() && hay.find(needle) != std::string_view::npos;
}

}  // namespace

std::string query_debug_text(const Query& q) {
  const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  // Every Query field appears, in a fixed order, because treemap_highlight uses this text as its
  // cache key; a field left out here would let two different queries share a cached answer.
  return fmt::format(
      "Query {{ text: {}, category: {}, cats: {}, min_size: {}, max_size: {}, exts: {}, files_only: {}, "
      "older_than_days: {}, scope: {}, empty_dirs: {}, installers: {}, now: {}, limit: {} }}",
      debug_quoted(q.text), q.category ? fmt::format("Some({})", *q.category) : std::string("None"),
      list_text<uint8_t>(q.cats, [](const uint8_t& c) { return std::to_string(c); }), q.min_size, q.max_size,
      list_text<std::string>(q.exts, [](const std::string& e) { return debug_quoted(e); }), b(q.files_only),
      q.older_than_days, q.scope, b(q.empty_dirs), b(q.installers), q.now, q.limit);
}

// '*' matches any run and '?' one whole UTF-8 character. On a mismatch the last star absorbs one
// more character and matching resumes after it. Comparison is byte for byte, and search_hits
// passes both sides lowered. Example: "a*c" on "abc" fails at b, the star takes b, and c matches.
bool wildcard_match(std::string_view pattern, std::string_view name) {
  size_t p = 0, t = 0, m = 0;
  std::optional<size_t> star;
  while (t < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      m = t;
    } else if (p < pattern.size() && pattern[p] == '?') {
      t = std::min(name.size(), t + char_len(static_cast<unsigned char>(name[t])));
      ++p;
    } else if (p < pattern.size() && pattern[p] == name[t]) {
      ++p;
      ++t;
    } else if (!star) {
      return false;
    } else {
      m = std::min(name.size(), m + char_len(static_cast<unsigned char>(name[m])));
      t = m;
      p = *star + 1;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_installer_name(std::string_view lower_name) {
  const size_t dot = lower_name.rfind('.');
  // A name ending in a dot has no extension.
  if (dot == std::string_view::npos || dot + 1 == lower_name.size()) return false;
  const std::string_view ext = lower_name.substr(dot + 1);
  if (ext == "msi" || ext == "msix" || ext == "appx" || ext == "msixbundle" || ext == "appxbundle")
    return true;
  if (ext != "exe") return false;
  // An .exe counts only when the name holds one of these words.
  return contains(lower_name, "setup") || contains(lower_name, "install") || contains(lower_name, "安裝");
}

bool ext_in_list(const std::vector<std::string>& exts, std::string_view lower_name) {
  const std::string_view ext = ext_of(lower_name);
  return std::any_of(exts.begin(), exts.end(), [&](const std::string& e) { return e == ext; });
}

PreparedQuery prepare_query(const Query& q) {
  PreparedQuery p;
  p.text = to_lower(trim_white_space(q.text));
  if (!p.text.empty())
    p.text_kind = p.text.find_first_of("*?") != std::string::npos ? PreparedQuery::Text::Wildcard
                                                                  : PreparedQuery::Text::Substring;
  for (const std::string& e : q.exts) {
    // Leading dots are dropped and ASCII is lowered: ".PNG" gives "png", and "..." gives an empty
    // extension.
    std::string x = e.substr(std::min(e.find_first_not_of('.'), e.size()));
    for (char& ch : x)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    p.exts.push_back(std::move(x));
  }
  // Any extension, category or installer filter also excludes folders.
  p.files_only = q.files_only || !q.exts.empty() || !q.cats.empty() || q.installers;
  p.now = q.now ? q.now : unix_now();
  const uint64_t span = static_cast<uint64_t>(q.older_than_days) * 86400;
  // Thirty days is 2,592,000 seconds back from now; a span reaching back before the epoch gives
  // cutoff 0.
  p.cutoff = p.now > span ? p.now - span : 0;
  p.limit = q.limit ? q.limit : SEARCH_DEFAULT_LIMIT;
  return p;
}

std::vector<SearchHit> search_hits(const Tree& tree, const Query& q) {
  const PreparedQuery p = prepare_query(q);
  // Names are built only when a filter reads them, sparing the lowercase copy for size- or
  // date-only searches.
  const bool need_name = !p.exts.empty() || q.installers || p.text_kind != PreparedQuery::Text::None;
  const auto test = [&](uint32_t id, std::string& name) -> bool {
    const Node& n = tree.nodes[id];
    // The root, which has no parent, is never a hit.
    if (n.removed() || n.parent == NO_NODE) return false;
    if (p.files_only && n.is_dir()) return false;
    if (n.size < q.min_size) return false;
    // A max_size of 0 means no upper bound.
    if (q.max_size != 0 && n.size > q.max_size) return false;
    // With an age filter, a node must have been modified at or before the cutoff.
    if (q.older_than_days != 0 && n.mtime > p.cutoff) return false;
    // A folder never read (denied, or pending after a cancel) is not known to be empty.
    if (q.empty_dirs &&
        !(n.is_dir() && n.files == 0 && !(n.flags & (FLAG_REPARSE | FLAG_DENIED | FLAG_PENDING)) &&
          tree.nodes[n.parent].files > 0))
      return false;
    const uint8_t cat = category_byte(n);
    if (q.category && *q.category != cat) return false;
    if (!q.cats.empty() && std::find(q.cats.begin(), q.cats.end(), cat) == q.cats.end()) return false;
    if (!need_name) return true;
    name.clear();
    // Only ASCII letters are lowered into the reused buffer, in one pass per tested node.
    for (char ch : node_name_bytes(tree, id))
      name += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    if (!p.exts.empty() && !ext_in_list(p.exts, name)) return false;
    if (q.installers && !is_installer_name(name)) return false;
    switch (p.text_kind) {
      case PreparedQuery::Text::Substring:
        return name.size() >= p.text.size() && std::string_view(name).find(p.text) != std::string_view::npos;
      case PreparedQuery::Text::Wildcard:
        return wildcard_match(p.text, name);
      case PreparedQuery::Text::None:
        return true;
    }
    return true;
  };

  const uint32_t n = tree.size();
  std::vector<SearchHit> hits;
  if (n > 1) {
    // Fixed pieces, each with its own hit list and name buffer, joined in id order afterwards.
    const uint32_t count = (n - 1 + PIECE - 1) / PIECE;
    std::vector<std::vector<SearchHit>> pieces(count);
    tbb::parallel_for(uint32_t{0}, count, [&](uint32_t k) {
      std::string name;
      name.reserve(256);
      const uint32_t begin = 1 + k * PIECE, end = std::min(n, begin + PIECE);
      // Each piece writes only its own list, so no lock is needed and concatenation keeps id
      // order.
      std::vector<SearchHit>& out = pieces[k];
      for (uint32_t id = begin; id < end; ++id)
        if (test(id, name)) out.push_back({tree.nodes[id].size, id});
    });
    size_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    hits.reserve(total);
    for (const auto& piece : pieces) hits.insert(hits.end(), piece.begin(), piece.end());
  }
  // A hit stays only when scope is a strict ancestor, so the scope node itself is dropped; 0 or an
  // id past the tree disables the filter.
  if (q.scope != 0 && q.scope < n) {
    std::erase_if(hits, [&](const SearchHit& h) {
      for (uint32_t at = tree.nodes[h.id].parent; at != NO_NODE; at = tree.nodes[at].parent)
        if (at == q.scope) return false;
      return true;
    });
  }
  return hits;
}

SearchResult search_run(const Tree& tree, const Query& q) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<SearchHit> hits = search_hits(tree, q);
  SearchResult r;
  // total and total_size cover every hit before the limit cuts the list.
  r.total = hits.size();
  for (const SearchHit& h : hits) r.total_size += h.size;
  const uint64_t limit = q.limit ? q.limit : SEARCH_DEFAULT_LIMIT;
  const auto before = [](const SearchHit& a, const SearchHit& b) {
    return a.size != b.size ? a.size > b.size : a.id > b.id;
  };
  if (hits.size() > limit) {
    // nth_element moves the best limit hits to the front unordered, so only those are sorted:
    // biggest first, with the larger id first on equal size.
    std::nth_element(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(limit), hits.end(), before);
    hits.resize(static_cast<size_t>(limit));
  }
  std::sort(hits.begin(), hits.end(), before);
  r.ids.reserve(hits.size());
  for (const SearchHit& h : hits) r.ids.push_back(h.id);
  r.elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return r;
}

std::vector<uint32_t> hit_ids(const std::vector<SearchHit>& hits) {
  std::vector<uint32_t> ids;
  ids.reserve(hits.size());
  for (const SearchHit& h : hits) ids.push_back(h.id);
  return ids;
}

std::vector<uint64_t> matched_bytes(const Tree& tree, const std::vector<uint32_t>& ids) {
  std::vector<uint64_t> own(tree.size(), 0);
  // A 0-byte hit counts 1 so its branch still shows as matched. A file with id 7 and size 0 under
  // folder 3 makes own[7], own[3] and own[0] each 1.
  for (uint32_t id : ids) own[id] += std::max<uint64_t>(tree.nodes[id].size, 1);
  // A parent's id is below its children's, so one pass from the end carries every sum up to the root.
  for (uint32_t id = tree.size(); id-- > 1;) {
    const uint32_t parent = tree.nodes[id].parent;
    if (parent != NO_NODE && parent < id) own[parent] += own[id];
  }
  return own;
}

MatchedBytes treemap_highlight(uint64_t scan_id, const Tree& tree, const Query& q) {
  struct Entry {
    std::string key;
    uint64_t scan_id = 0;
    uint64_t generation = 0;
    MatchedBytes matched;
  };
  static std::mutex lock;
  static std::optional<Entry> cache;
  const std::string key = query_debug_text(q);
  {
    std::lock_guard g(lock);
    if (cache && cache->scan_id == scan_id && cache->generation == tree.generation && cache->key == key)
      return cache->matched;
  }
  // The lock is not held while searching, so two misses may compute at once and the last store
  // wins. A caller holding an older pointer keeps its vector alive through the shared_ptr.
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<uint32_t> ids = hit_ids(search_hits(tree, q));
  auto matched = std::make_shared<const std::vector<uint64_t>>(matched_bytes(tree, ids));
  log_line(
      "filter",
      fmt::format("treemap highlight: {} items in {:.0f} ms", ids.size(),
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()));
  {
    std::lock_guard g(lock);
    cache = Entry{key, scan_id, tree.generation, matched};
  }
  return matched;
}

}  // namespace kv
