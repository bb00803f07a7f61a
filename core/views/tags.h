// Keep and review marks: the tag store (tags.json, remembered by path across scans and runs) and the
// tree's tag map built from it, with the keep mark of a node (`is_kept`).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/tree.h"

namespace kv {

inline constexpr uint8_t TAG_KEEP = 1;
inline constexpr uint8_t TAG_REVIEW = 2;

using TagMap = std::unordered_map<uint32_t, uint8_t>;

struct Tag {
  std::string path;  // as first given, trailing '/' removed
  uint8_t kind = 0;  // 1 keep, 2 review; other values are carried through unchanged
  uint64_t added = 0;
  bool operator==(const Tag&) const = default;
};

struct Tags {
  std::vector<Tag> list;
  bool operator==(const Tags&) const = default;
};

// The comparison key of a path: full Unicode lower case, trailing '/' removed ("/" stays "/").
std::string tag_key(std::string_view path);

// The file's content, or why it breaks the read rules; a missing file is an empty list.
std::expected<Tags, std::string> tags_read(const std::filesystem::path& path);
// Never fails: anything unreadable is an empty list.
Tags tags_load(const std::filesystem::path& path);
// The exact bytes tags_save writes.
std::string tags_text(const Tags& tags);
// Creates missing folders, writes "<path>.tmp" (tags.json.tmp) and renames it over the path.
std::expected<void, std::string> tags_save(const Tags& tags, const std::filesystem::path& path);
// Sets, changes (kind and added) or with kind 0 removes the path's entry; true when the list changed.
bool tag_set_entry(Tags& tags, std::string_view path, uint8_t kind, uint64_t added);

// The process-wide store: the list behind one lock, loaded on first use from `path_of()`.
struct TagStore {
  std::mutex lock;
  bool loaded = false;
  Tags tags;
  std::function<std::filesystem::path()> path_of;  // set before first use; asked anew at every save
};
TagStore& tag_store();
// Bumped after every saved change; readers compare it with a remembered value.
std::atomic<uint64_t>& tag_version();

// Holds the store lock; the list is loaded (and a damaged file set aside as ".bad") on first use.
class TagStoreHold {
 public:
  explicit TagStoreHold(TagStore& store);
  Tags& tags() { return store_.tags; }
  std::filesystem::path path() const;

 private:
  TagStore& store_;
  std::unique_lock<std::mutex> lock_;
};

// Adds map[id] = kind for each entry whose path the tree holds (later entries win).
void tag_map_build(const std::vector<Tag>& entries, const Tree& tree, TagMap& map);
// Rebuilds the tree's map when its generation or the tag version moved; only on a complete tree.
// Runs under the tree lock and takes the store lock.
void tree_tags_refresh(Tree& tree, TagStore& store);

// True when the node itself or a folder on its parent chain is tagged keep. Caller holds the tree lock.
bool is_kept(const Tree& tree, const TagMap& tags, uint32_t id);
inline bool is_kept(const Tree& tree, uint32_t id) {
  return is_kept(tree, tree.tags, id);
}

}  // namespace kv
