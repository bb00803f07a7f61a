/*
 * Reads, writes and edits the tag list, keeps one process-wide copy behind a lock, and turns that
 * copy into a per-tree map from node id to tag kind. tags_read parses tags.json strictly,
 * tag_set_entry edits the list by case-insensitive path, and tags_save writes it through a
 * temporary file. TagStoreHold takes the store lock and loads the file on first use.
 * tree_tags_refresh rebuilds a complete tree's map through PathResolver only when the tree
 * generation or tag_version has moved, and is_kept reads that map up the parent chain.
 */
#include "core/views/tags.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"

namespace kv {

namespace {

// Takes an entry either as an object with path, kind and added (other keys are ignored) or as a
// three-value array in that order. The first missing or mistyped value ends the parse with a
// message.
std::expected<Tag, std::string> tag_from_json(const Json& v) {
  const Json* path = nullptr;
  const Json* kind = nullptr;
  const Json* added = nullptr;
  if (v.is_object()) {
    auto find = [&](const char* key) -> const Json* {
      auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    };
    path = find("path");
    kind = find("kind");
    added = find("added");
    if (!path) return std::unexpected("an entry without \"path\"");
    if (!kind) return std::unexpected("an entry without \"kind\"");
    if (!added) return std::unexpected("an entry without \"added\"");
  } else if (v.is_array()) {
    if (v.size() != 3) return std::unexpected("an entry array without exactly 3 values");
    path = &v[0];
    kind = &v[1];
    added = &v[2];
  } else {
    return std::unexpected("an entry that is neither an object nor an array");
  }
  Tag t;
  auto p = json_as_string(*path);
  if (!p) return std::unexpected("\"path\" is not a string");
  auto k = json_as_u64(*kind);
  if (!k || *k > 255) return std::unexpected("\"kind\" is not an integer from 0 to 255");
  auto a = json_as_u64(*added);
  if (!a) return std::unexpected("\"added\" is not an unsigned integer");
  t.path = std::move(*p);
  t.kind = static_cast<uint8_t>(*k);
  t.added = *a;
  return t;
}

// The top level is either an object with a list member or a one-value array holding the list. One
// bad entry fails the whole read, so no partial list is ever returned.
std::expected<Tags, std::string> tags_from_json(const Json& v) {
  const Json* list = nullptr;
  if (v.is_object()) {
    auto it = v.find("list");
    if (it == v.end()) return std::unexpected("no \"list\"");
    list = &*it;
  } else if (v.is_array()) {
    if (v.size() != 1) return std::unexpected("a list array without exactly 1 value");
    list = &v[0];
  } else {
    return std::unexpected("the top level is neither an object nor an array");
  }
  if (!list->is_array()) return std::unexpected("\"list\" is not an array");
  Tags out;
  out.list.reserve(list->size());
  for (const Json& e : *list) {
    auto t = tag_from_json(e);
    if (!t) return std::unexpected(std::move(t.error()));
    out.list.push_back(std::move(*t));
  }
  return out;
}

// Drops each trailing '/' but keeps a lone one: "/" stays "/" and "/a//" becomes "/a".
void strip_trailing_slashes(std::string& s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
}

// The key find_path uses: lossy text, trailing '/' dropped (so the root "/" is ""), lower-cased.
std::string lookup_key(std::string_view text) {
  std::string s = lossy_utf8(text);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return to_lower(s);
}

// Resolves many paths in one tree. A folder with many children gets a name index once, so a thousand
// tags inside one big folder cost one pass over its names, not one per tag.
class PathResolver {
 public:
  // find expects every path to begin with node 0's name, so that name's key is computed once here.
  explicit PathResolver(const Tree& t) : t_(t), root_key_(lookup_key(node_name_bytes(t, 0))) {}

  std::optional<uint32_t> find(std::string_view path) {
    std::string key = lookup_key(path);
    // Example: a root named "/Data" gives the key "/data". The path "/data/Photos/" becomes
    // "/data/photos" with rest "/photos", and the walk looks up "photos" under node 0.
    if (key == root_key_) return 0;
    if (key.size() < root_key_.size() || key.compare(0, root_key_.size(), root_key_) != 0)
      return std::nullopt;
    std::string_view rest = std::string_view(key).substr(root_key_.size());
    // The rest must start at a '/', so a root of "/data" does not match "/database".
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    uint32_t cur = 0;
    for (std::string_view piece : split_path_components(rest, '/')) {
      auto next = child(cur, piece);
      if (!next) return std::nullopt;
      cur = *next;
    }
    return cur;
  }

 private:
  // Folders with fewer children than this are scanned name by name; larger ones get a cached
  // index.
  static constexpr uint32_t kIndexFrom = 32;

  std::optional<uint32_t> child(uint32_t parent, std::string_view lower) {
    const Node& n = t_.nodes[parent];
    if (n.first_child == NO_NODE) return std::nullopt;
    // The child range is clamped to the node count, so lookups never index past the node array.
    const uint64_t end = std::min<uint64_t>(uint64_t{n.first_child} + n.child_count, t_.nodes.size());
    if (n.child_count < kIndexFrom) {
      for (uint64_t c = n.first_child; c < end; ++c) {
        auto id = static_cast<uint32_t>(c);
        // Removed children never match. Among names that are equal after lower-casing, the lowest
        // id wins, the same as with the index's try_emplace.
        if (!t_.nodes[id].removed() && node_name_lower(t_, id) == lower) return id;
      }
      return std::nullopt;
    }
    // Each parent's index is built once and kept for the resolver's lifetime, so later lookups in
    // that folder cost one hash probe.
    auto [it, fresh] = index_.try_emplace(parent);
    if (fresh) build_index(it->second, n.first_child, end);
    auto hit = it->second.names.find(lower);
    if (hit == it->second.names.end()) return std::nullopt;
    return hit->second;
  }

  // The string_view keys point into text. They stay valid because text is complete before any key
  // is made, and unordered_map never moves its elements.
  struct ChildIndex {
    std::string text;  // every lower-cased name back to back; the keys view into it
    std::unordered_map<std::string_view, uint32_t> names;
  };

  // Most names are ASCII: lower-cased in place without the full Unicode mapping's copies.
  void append_lower(std::string& out, uint32_t id) const {
    std::string_view bytes = node_name_bytes(t_, id);
    if (std::all_of(bytes.begin(), bytes.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      // For all-ASCII names only A to Z change, by adding 32.
      for (char c : bytes) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    } else {
      out += node_name_lower(t_, id);
    }
  }

  // Works in two passes: every name is appended first and the views are taken afterwards, because
  // appending can reallocate text and leave earlier views dangling. Removed children get an empty
  // span and no key.
  void build_index(ChildIndex& index, uint64_t begin, uint64_t end) const {
    std::vector<std::pair<size_t, size_t>> spans;
    spans.reserve(end - begin);
    index.text.reserve((end - begin) * 16);
    for (uint64_t c = begin; c < end; ++c) {
      size_t from = index.text.size();
      if (!t_.nodes[c].removed()) append_lower(index.text, static_cast<uint32_t>(c));
      spans.emplace_back(from, index.text.size() - from);
    }
    index.names.reserve(end - begin);
    for (uint64_t c = begin; c < end; ++c) {
      if (t_.nodes[c].removed()) continue;
      auto [from, len] = spans[c - begin];
      index.names.try_emplace(std::string_view(index.text).substr(from, len), static_cast<uint32_t>(c));
    }
  }

  const Tree& t_;
  std::string root_key_;
  std::unordered_map<uint32_t, ChildIndex> index_;
};

}  // namespace

// Unlike lookup_key, this keeps a lone "/" and does no lossy conversion.
std::string tag_key(std::string_view path) {
  std::string s(path);
  strip_trailing_slashes(s);
  return to_lower(s);
}

std::expected<Tags, std::string> tags_read(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status looks at a link itself, so a dangling link counts as present and then fails at
  // the open below.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return Tags{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot be read: ") + std::strerror(errno));
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::unexpected("cannot be read");
  // The JSON reader would skip a byte-order mark; the file format has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("begins with a byte-order mark");
  auto v = json_parse_strict(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return tags_from_json(*v);
}

Tags tags_load(const std::filesystem::path& path) {
  auto r = tags_read(path);
  return r ? std::move(*r) : Tags{};
}

// Uses two-, four- and six-space indents with no final newline; an empty list takes a short fixed
// form.
std::string tags_text(const Tags& tags) {
  std::string out;
  out.reserve(128);
  if (tags.list.empty()) return "{\n  \"list\": []\n}";
  out += "{\n  \"list\": [\n";
  for (size_t i = 0; i < tags.list.size(); ++i) {
    const Tag& t = tags.list[i];
    out += "    {\n      \"path\": ";
    json_write_string(out, t.path);
    out += ",\n      \"kind\": ";
    out += std::to_string(t.kind);
    out += ",\n      \"added\": ";
    out += std::to_string(t.added);
    out += "\n    }";
    if (i + 1 < tags.list.size()) out += ',';
    out += '\n';
  }
  out += "  ]\n}";
  return out;
}

std::expected<void, std::string> tags_save(const Tags& tags, const std::filesystem::path& path) {
  // A folder that cannot be created is reported before any file is written.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  std::filesystem::path temp = path;
  temp += ".tmp";
  // One writer at a time: every save runs under the store lock.
  const std::string text = tags_text(tags);
  return write_file_atomic(
      path, [&](int fd) { return write_all_fd(fd, text.data(), text.size()); }, temp);
}

// Entries match by tag_key, so case and trailing slashes do not matter, and only the first match
// is touched. Example: with "/Data/Old" marked keep, setting "/data/old/" to 2 changes its kind
// and added but keeps the text "/Data/Old". Setting the same kind again returns false and leaves
// added unchanged.
bool tag_set_entry(Tags& tags, std::string_view path, uint8_t kind, uint64_t added) {
  const std::string key = tag_key(path);
  auto it =
      std::find_if(tags.list.begin(), tags.list.end(), [&](const Tag& t) { return tag_key(t.path) == key; });
  if (it != tags.list.end()) {
    if (kind == 0) {
      tags.list.erase(it);
      return true;
    }
    if (it->kind == kind) return false;
    it->kind = kind;
    it->added = added;
    return true;
  }
  if (kind == 0) return false;
  // A new entry keeps the caller's case, minus trailing slashes.
  std::string stored(path);
  strip_trailing_slashes(stored);
  tags.list.push_back({std::move(stored), kind, added});
  return true;
}

// A function-local static, created on the first call; C++ makes that initialization thread-safe.
TagStore& tag_store() {
  static TagStore store;
  return store;
}

std::atomic<uint64_t>& tag_version() {
  static std::atomic<uint64_t> version{0};
  return version;
}

// The lock is taken in the member initializer, before loaded is read. loaded is set before the
// read, so an empty path or a failed read is not retried by later holds. After a failure the list
// stays as it was, which on first use is empty.
TagStoreHold::TagStoreHold(TagStore& store) : store_(store), lock_(store.lock) {
  if (store_.loaded) return;
  store_.loaded = true;
  const std::filesystem::path file = path();
  if (file.empty()) return;
  auto read = tags_read(file);
  if (read) {
    store_.tags = std::move(*read);
    return;
  }
  // Set the damaged file aside, so the next save cannot silently drop every keep mark in it.
  std::filesystem::path bad = file;
  bad += ".bad";
  std::error_code ec;
  std::filesystem::rename(file, bad, ec);
  log_line("tags", ec ? "tags.json unreadable (" + read.error() + "), could not set it aside: " + ec.message()
                      : "tags.json unreadable (" + read.error() + "), set aside as tags.json.bad");
}

std::filesystem::path TagStoreHold::path() const {
  return store_.path_of ? store_.path_of() : std::filesystem::path();
}

void tag_map_build(const std::vector<Tag>& entries, const Tree& tree, TagMap& map) {
  // The map is not cleared; entries are added to whatever it already holds.
  if (tree.nodes.empty() || entries.empty()) return;
  PathResolver resolver(tree);
  for (const Tag& e : entries)
    if (auto id = resolver.find(e.path)) map[*id] = e.kind;
}

void tree_tags_refresh(Tree& tree, TagStore& store) {
  if (!tree.complete) return;
  // The version is read before the store lock: a change landing in between is in the map while the
  // older version is remembered, so the next lock rebuilds once more rather than missing it.
  const uint64_t v = tag_version().load();
  const uint64_t g = tree.generation;
  // The map is reused only when both the generation and the tag version equal those of the last
  // build.
  if (g == tree.tags_seen_generation && v == tree.tags_seen_version) return;
  TagMap fresh;
  {
    TagStoreHold hold(store);
    tag_map_build(hold.tags().list, tree, fresh);
  }
  // The map is built under the store lock alone. The swap happens after that lock is released,
  // while the caller still holds the tree lock.
  tree.tags.swap(fresh);
  tree.tags_seen_generation = g;
  tree.tags_seen_version = v;
}

bool is_kept(const Tree& t, const TagMap& tags, uint32_t id) {
  // Without any keep entry the parent chain need not be walked at all.
  if (std::none_of(tags.begin(), tags.end(), [](const auto& e) { return e.second == TAG_KEEP; }))
    return false;
  // The walk starts at the node itself and stops at a NO_NODE parent or at an id outside the tree.
  for (uint32_t cur = id; cur != NO_NODE && cur < t.nodes.size(); cur = t.nodes[cur].parent) {
    auto it = tags.find(cur);
    if (it != tags.end() && it->second == TAG_KEEP) return true;
  }
  return false;
}

}  // namespace kv
