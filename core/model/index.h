// The index file: one saved scan per root (summary header plus the whole tree, LZ4-compressed),
// written atomically, read back with full validation, listed by header, and its header rewritten alone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/tree.h"

namespace kv {

inline constexpr std::string_view INDEX_NOT_OURS = "不是科維倫德的存檔或版本不符";
inline constexpr std::string_view INDEX_DAMAGED = "索引檔已損壞";

struct Header {
  std::string root;
  uint64_t scannedAt = 0;
  uint64_t files = 0;
  uint64_t dirs = 0;
  uint64_t bytes = 0;
  uint64_t nodes = 0;
  std::optional<std::pair<uint64_t, int64_t>> usn;  // journal id, next update sequence number
  uint64_t fileBytes = 0;
  std::optional<uint64_t> reclaimable;
  bool honest = false;
  std::optional<std::pair<uint64_t, uint64_t>> prev;  // scannedAt, bytes of the replaced index

  bool operator==(const Header&) const = default;
};

std::string header_to_json(const Header& h);
// None when the text breaks the reading rules (repeated key, missing or mistyped field, trailing text).
std::optional<Header> header_from_json(std::string_view bytes);

// The data folder's "index" sub-folder. Creates nothing.
std::filesystem::path index_dir(const std::filesystem::path& data_dir);
// "{fnv1a64 of the root's exact bytes without trailing '/'}.dmki"; "/" itself is kept.
std::string index_file_name(std::string_view root);
std::filesystem::path index_file_path(const std::filesystem::path& folder, std::string_view root);

struct WrittenIndex {
  std::filesystem::path path;
  uint64_t size = 0;
};
// The caller holds the tree's lock. Saves of one root are serialised; the old file stays on failure.
std::expected<WrittenIndex, std::string> write_index(const std::filesystem::path& folder, const Tree& tree,
                                                     const Header& header);

// The same in two steps, so the tree lock is held only for the copy: index_snapshot copies what the file
// holds (the caller holds the tree's lock), write_index_snapshot compresses and writes it without the lock.
class IndexSnapshot {
 public:
  IndexSnapshot();
  IndexSnapshot(IndexSnapshot&&) noexcept;
  IndexSnapshot& operator=(IndexSnapshot&&) noexcept;
  ~IndexSnapshot();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  friend std::expected<IndexSnapshot, std::string> index_snapshot(const Tree& tree, const Header& header);
  friend std::expected<WrittenIndex, std::string> write_index_snapshot(const std::filesystem::path& folder,
                                                                       IndexSnapshot snapshot);
};
std::expected<IndexSnapshot, std::string> index_snapshot(const Tree& tree, const Header& header);
std::expected<WrittenIndex, std::string> write_index_snapshot(const std::filesystem::path& folder,
                                                              IndexSnapshot snapshot);

struct LoadedIndex {
  Header header;
  Tree tree;
};
std::expected<LoadedIndex, std::string> read_index(const std::filesystem::path& folder,
                                                   std::string_view root);

// Headers of every readable index file whose name is that of its header's root, newest scannedAt first,
// fileBytes set to each file's size.
std::vector<Header> list_saved_indexes(const std::filesystem::path& folder);

// What identifies one save of a root: the rewrite touches the file only while it still holds that save.
struct IndexStamp {
  uint64_t scannedAt = 0;
  uint64_t nodes = 0;
  uint64_t bytes = 0;
};
IndexStamp index_stamp(const Header& h);

// Sets reclaimable and honest in the saved header; the payload is copied byte for byte.
std::expected<void, std::string> index_set_reclaimable(const std::filesystem::path& folder,
                                                       std::string_view root, uint64_t value,
                                                       const IndexStamp& expect);

}  // namespace kv
