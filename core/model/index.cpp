/*
 * Saves and loads a scanned tree as one file per root. The file holds a 16-byte prefix, a JSON
 * header, a 4-byte declared length and a single LZ4 block. That block holds length-prefixed
 * sections: nodes, names, order, the extension list, file refs and excluded ids. index_snapshot
 * copies the tree into a private buffer, so write_index_snapshot can compress and write later
 * without the tree, under a per-file mutex. read_index checks every length against the file and
 * the decoded data, then runs tree_consistent, before returning a complete tree.
 * list_saved_indexes and index_set_reclaimable read only the prefix and header; the latter
 * rewrites the header and copies the compressed rest unchanged.
 */
#include "core/model/index.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <lz4.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace kv {

// Nodes and lengths are copied as raw bytes, so a file only reads back on a little-endian host.
static_assert(std::endian::native == std::endian::little, "the index file is stored in host byte order");

namespace {

constexpr char MAGIC[4] = {'D', 'M', 'K', 'I'};
constexpr uint32_t FORMAT_VERSION = 1;
// Written into the prefix and checked on read: a file with any other value is refused as not ours.
constexpr uint32_t NODE_SIZE = 48;
constexpr size_t PREFIX_LEN = 16;
// Chunk size used when index_set_reclaimable copies the compressed rest of a file.
constexpr size_t COPY_CHUNK = 64 * 1024;

std::string os_error_now() {
  return os_error_text(errno);
}

// Owns one descriptor. The destructor closes it and ignores the result.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closing can report a deferred write error, so the writer checks it.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    // A descriptor that is already closed, or was never opened, counts as success.
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// The payload and block buffers are mapped directly and asked for huge pages: on a tree of millions of
// nodes, first-touch page faults otherwise cost more than the compression itself.
class ScratchBuffer {
 public:
  // A zero length is raised to 1, because mmap rejects a length of 0.
  explicit ScratchBuffer(size_t len) : len_(std::max<size_t>(len, 1)) {
    void* p = ::mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // errno is kept so error() can report why the mapping failed.
    if (p == MAP_FAILED) {
      error_ = errno;
      return;
    }
    ::madvise(p, len_, MADV_HUGEPAGE);
    data_ = static_cast<char*>(p);
  }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  ~ScratchBuffer() { release(); }
  // Callers release a buffer as soon as its contents are copied, to lower peak memory.
  void release() {
    if (data_) ::munmap(data_, len_);
    data_ = nullptr;
  }
  char* data() const { return data_; }
  bool ok() const { return data_ != nullptr; }
  std::string error() const { return os_error_text(error_); }

 private:
  size_t len_;
  char* data_ = nullptr;
  int error_ = 0;
};

// Reads up to len bytes at offset; answers how many were read (fewer only at end of file), or -1.
ssize_t pread_full(int fd, char* p, size_t len, uint64_t offset) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, p + done, len - done, static_cast<off_t>(offset + done));
    // An interrupted read is retried; any other error gives -1.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// memcpy reads values at any alignment.
template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void store(std::string& out, T v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.append(b, sizeof v);
}

// Layout: the 4 magic bytes, then the version, the node size and the header length as host-order
// uint32, 16 bytes in all, which is PREFIX_LEN.
std::string prefix_bytes(uint32_t header_len) {
  std::string out(MAGIC, 4);
  store<uint32_t>(out, FORMAT_VERSION);
  store<uint32_t>(out, NODE_SIZE);
  store<uint32_t>(out, header_len);
  return out;
}

// One lock per index file, so two saves of one root never write the same temporary file.
std::mutex& index_file_lock(const std::filesystem::path& final_path) {
  // The map only grows, and each mutex sits behind a unique_ptr, so a returned reference stays
  // valid for the life of the process.
  static std::mutex slots_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> slots;
  std::lock_guard guard(slots_lock);
  auto& slot = slots[final_path.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

struct OpenedHeader {
  Header header;
  uint64_t payload_offset = 0;  // first byte after the header
  uint64_t file_size = 0;
};

// Reads and checks the 16-byte prefix and the header of an open index file.
std::expected<OpenedHeader, std::string> read_prefix_and_header(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_now());
  uint64_t size = static_cast<uint64_t>(st.st_size);
  char prefix[PREFIX_LEN];
  ssize_t n = pread_full(fd, prefix, PREFIX_LEN, 0);
  if (n < 0) return std::unexpected(os_error_now());
  if (static_cast<size_t>(n) < PREFIX_LEN) return std::unexpected(std::string(INDEX_DAMAGED));
  if (std::memcmp(prefix, MAGIC, 4) != 0 || load<uint32_t>(prefix + 4) != FORMAT_VERSION ||
      load<uint32_t>(prefix + 8) != NODE_SIZE)
    return std::unexpected(std::string(INDEX_NOT_OURS));
  uint64_t header_len = load<uint32_t>(prefix + 12);
  // Checked against the file size before allocating; at least 16 bytes were read, so size -
  // PREFIX_LEN does not underflow.
  if (header_len > size - PREFIX_LEN) return std::unexpected(std::string(INDEX_DAMAGED));
  std::string text(header_len, '\0');
  n = pread_full(fd, text.data(), header_len, PREFIX_LEN);
  if (n < 0) return std::unexpected(os_error_now());
  if (static_cast<uint64_t>(n) < header_len) return std::unexpected(std::string(INDEX_DAMAGED));
  // A header that fails to parse marks the file as not ours rather than damaged.
  auto header = header_from_json(text);
  if (!header) return std::unexpected(std::string(INDEX_NOT_OURS));
  return OpenedHeader{std::move(*header), PREFIX_LEN + header_len, size};
}

// Every id, range and length in a loaded tree must point inside it before anything reads it.
bool tree_consistent(const Tree& t) {
  const uint64_t n = t.nodes.size();
  // n must be at least 1 for the root and below NO_NODE, so every id fits and never equals the
  // sentinel.
  if (n == 0 || n >= NO_NODE) return false;
  if (t.nodes[0].parent != NO_NODE) return false;
  // Every parent id is smaller than its child's id, which also rules out cycles.
  for (uint64_t i = 1; i < n; ++i)
    if (t.nodes[i].parent >= i) return false;
  const uint64_t names = t.names.size();
  for (uint64_t i = 0; i < n; ++i) {
    const Node& nd = t.nodes[i];
    // Widened to 64 bits, so offset plus length cannot wrap.
    if (static_cast<uint64_t>(nd.name_off) + nd.name_len() > names) return false;
    if (nd.child_count == 0) continue;
    uint64_t first = nd.first_child;
    // The child range must lie inside the node array, and each child in it must name i as its
    // parent.
    if (first + nd.child_count > n) return false;
    // Each node has one parent, so the ranges cannot overlap and this loop is linear overall.
    for (uint64_t c = first; c < first + nd.child_count; ++c)
      if (t.nodes[c].parent != i) return false;
  }
  // The order is optional; when present it has one entry per node.
  if (!t.order.empty()) {
    if (t.order.size() != n) return false;
    for (uint32_t id : t.order)
      if (id >= n) return false;
    // Each folder's slice of the order lists exactly its own children, each once: a stray id would
    // show a node of another folder among them.
    std::vector<uint8_t> seen(n, 0);
    for (uint64_t i = 0; i < n; ++i) {
      const Node& nd = t.nodes[i];
      if (nd.child_count == 0) continue;
      const uint64_t first = nd.first_child, end = first + nd.child_count;
      for (uint64_t k = first; k < end; ++k) {
        const uint32_t id = t.order[k];
        // A folder with children 10..12 needs order[10..12] to be some arrangement of 10, 11 and
        // 12.
        if (id < first || id >= end || seen[id]) return false;
        seen[id] = 1;
      }
    }
  }
  // File refs are optional; when present there is one per node.
  if (!t.file_refs.empty() && t.file_refs.size() != n) return false;
  // excluded is an ordered set, so checking its largest id checks them all.
  if (!t.excluded.empty() && *t.excluded.rbegin() >= n) return false;
  return true;
}

// Always returns at least one entry. The saved list ["", "mp4"] is written as "\nmp4" and splits
// back into ["", "mp4"].
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

std::string header_to_json(const Header& h) {
  OrderedJson o;
  o["root"] = h.root;
  o["scannedAt"] = h.scannedAt;
  o["files"] = h.files;
  o["dirs"] = h.dirs;
  o["bytes"] = h.bytes;
  o["nodes"] = h.nodes;
  // usn and prev are written as two-element arrays, or null when absent.
  o["usn"] = h.usn ? OrderedJson::array({h.usn->first, h.usn->second}) : OrderedJson(nullptr);
  o["fileBytes"] = h.fileBytes;
  o["reclaimable"] = json_opt(h.reclaimable);
  o["honest"] = h.honest;
  o["prev"] = h.prev ? OrderedJson::array({h.prev->first, h.prev->second}) : OrderedJson(nullptr);
  return json_dump(o);
}

// root and the five counts are required; usn, fileBytes, reclaimable, honest and prev are
// optional. Any field that is present with the wrong type rejects the whole header.
std::optional<Header> header_from_json(std::string_view bytes) {
  auto parsed = json_parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  Header h;
  auto root = o.find("root");
  if (root == o.end() || !root->is_string()) return std::nullopt;
  h.root = root->get<std::string>();
  struct Required {
    const char* key;
    uint64_t* field;
  };
  for (auto [key, field] :
       {Required{"scannedAt", &h.scannedAt}, Required{"files", &h.files}, Required{"dirs", &h.dirs},
        Required{"bytes", &h.bytes}, Required{"nodes", &h.nodes}}) {
    auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    auto v = json_as_u64(*it);
    if (!v) return std::nullopt;
    *field = *v;
  }
  if (auto it = o.find("usn"); it != o.end() && !it->is_null()) {
    if (!it->is_array() || it->size() != 2) return std::nullopt;
    auto id = json_as_u64((*it)[0]);
    auto next = json_as_i64((*it)[1]);
    if (!id || !next) return std::nullopt;
    h.usn = std::pair{*id, *next};
  }
  if (auto it = o.find("fileBytes"); it != o.end()) {
    auto v = json_as_u64(*it);
    if (!v) return std::nullopt;
    h.fileBytes = *v;
  }
  if (auto it = o.find("reclaimable"); it != o.end() && !it->is_null()) {
    auto v = json_as_u64(*it);
    if (!v) return std::nullopt;
    h.reclaimable = *v;
  }
  if (auto it = o.find("honest"); it != o.end()) {
    auto v = json_as_bool(*it);
    if (!v) return std::nullopt;
    h.honest = *v;
  }
  if (auto it = o.find("prev"); it != o.end() && !it->is_null()) {
    if (!it->is_array() || it->size() != 2) return std::nullopt;
    auto at = json_as_u64((*it)[0]);
    auto bytes = json_as_u64((*it)[1]);
    if (!at || !bytes) return std::nullopt;
    h.prev = std::pair{*at, *bytes};
  }
  return h;
}

std::filesystem::path index_dir(const std::filesystem::path& data_dir) {
  return data_dir / "index";
}

std::string index_file_name(std::string_view root) {
  // The exact bytes: on a case-sensitive file system "/a/Case" and "/a/case" are two folders.
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  return fmt::format("{:016x}.dmki", fnv1a64(root));
}

std::filesystem::path index_file_path(const std::filesystem::path& folder, std::string_view root) {
  return folder / index_file_name(root);
}

IndexStamp index_stamp(const Header& h) {
  return IndexStamp{h.scannedAt, h.nodes, h.bytes};
}

struct IndexSnapshot::Parts {
  std::string root;
  std::string header_text;
  std::unique_ptr<ScratchBuffer> payload;
  uint64_t payload_len = 0;
};

IndexSnapshot::IndexSnapshot() = default;
IndexSnapshot::IndexSnapshot(IndexSnapshot&&) noexcept = default;
IndexSnapshot& IndexSnapshot::operator=(IndexSnapshot&&) noexcept = default;
IndexSnapshot::~IndexSnapshot() = default;

std::expected<IndexSnapshot, std::string> index_snapshot(const Tree& tree, const Header& header) {
  std::string header_text = header_to_json(header);
  // The header length must fit the uint32 field in the prefix.
  if (header_text.size() > UINT32_MAX) return std::unexpected("索引檔的摘要太長，無法存檔");

  std::string exts;
  // The names are joined with newlines; entry 0 is empty, so the text starts with a newline.
  for (size_t i = 0; i < tree.exts.size(); ++i) {
    if (i) exts += '\n';
    exts += tree.exts[i];
  }
  // std::set is already ascending and holds each id once.
  std::vector<uint32_t> excluded(tree.excluded.begin(), tree.excluded.end());

  const uint64_t n = tree.nodes.size();
  // Six 8-byte length fields plus the bytes of each section; this matches exactly what section()
  // writes below.
  const uint64_t payload_len = 6 * 8 + n * sizeof(Node) + tree.names.size() + tree.order.size() * 4 +
                               exts.size() + tree.file_refs.size() * 8 + excluded.size() * 4;
  // LZ4 takes int lengths and compresses one block, so a larger payload cannot be stored.
  if (payload_len > static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE))
    return std::unexpected(fmt::format("這次掃描的結果太大（{} 個項目），無法存成索引檔", n));

  auto payload = std::make_unique<ScratchBuffer>(payload_len);
  if (!payload->ok()) return std::unexpected(payload->error());
  size_t at = 0;
  // Writes an 8-byte host-order length, then the bytes, and advances by 8+len.
  auto section = [&](const void* data, uint64_t len) {
    std::memcpy(payload->data() + at, &len, 8);
    if (len) std::memcpy(payload->data() + at + 8, data, len);
    at += 8 + len;
  };
  section(tree.nodes.data(), n * sizeof(Node));
  section(tree.names.data(), tree.names.size());
  section(tree.order.data(), tree.order.size() * 4);
  section(exts.data(), exts.size());
  section(tree.file_refs.data(), tree.file_refs.size() * 8);
  section(excluded.data(), excluded.size() * 4);

  // The snapshot keeps the root, the header text and the buffer, so the tree is no longer needed.
  IndexSnapshot snap;
  snap.parts_ = std::make_unique<IndexSnapshot::Parts>(
      IndexSnapshot::Parts{header.root, std::move(header_text), std::move(payload), payload_len});
  return snap;
}

std::expected<WrittenIndex, std::string> write_index_snapshot(const std::filesystem::path& folder,
                                                              IndexSnapshot snapshot) {
  // A default-constructed or moved-from snapshot has no parts.
  if (!snapshot.parts_) return std::unexpected("索引檔沒有內容");
  IndexSnapshot::Parts& parts = *snapshot.parts_;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  const std::filesystem::path final_path = index_file_path(folder, parts.root);
  const uint64_t payload_len = parts.payload_len;

  // The block gets room for the worst-case compressed size, plus the 4-byte declared length in
  // front.
  const int bound = LZ4_compressBound(static_cast<int>(payload_len));
  ScratchBuffer block(4 + static_cast<size_t>(bound));
  if (!block.ok()) return std::unexpected(block.error());
  // payload_len is at most LZ4_MAX_INPUT_SIZE, so it fits in 32 bits.
  const uint32_t declared = static_cast<uint32_t>(payload_len);
  std::memcpy(block.data(), &declared, 4);
  const int packed =
      LZ4_compress_default(parts.payload->data(), block.data() + 4, static_cast<int>(payload_len), bound);
  if (packed <= 0) return std::unexpected("壓縮索引檔失敗");
  // The uncompressed payload is freed before writing, to lower peak memory.
  parts.payload.reset();

  std::string head = prefix_bytes(static_cast<uint32_t>(parts.header_text.size()));
  head += parts.header_text;
  // The temporary name is derived from the final path, so two saves of one root would share it;
  // the lock is held through the whole write.
  std::lock_guard guard(index_file_lock(final_path));
  std::filesystem::path tmp_path = final_path;
  tmp_path.replace_extension("tmp");
  auto written = write_file_atomic(
      final_path,
      [&](int fd) {
        // Writes the prefix, the header, the declared length and the packed block, in that order.
        return write_all_fd(fd, head.data(), head.size()) &&
               write_all_fd(fd, block.data(), 4 + static_cast<size_t>(packed));
      },
      tmp_path);
  if (!written) return std::unexpected(written.error());
  struct stat st {};
  // The reported size is taken from the file as it now stands on disk.
  if (::stat(final_path.c_str(), &st) != 0) return std::unexpected(os_error_now());
  return WrittenIndex{final_path, static_cast<uint64_t>(st.st_size)};
}

std::expected<WrittenIndex, std::string> write_index(const std::filesystem::path& folder, const Tree& tree,
                                                     const Header& header) {
  auto snap = index_snapshot(tree, header);
  if (!snap) return std::unexpected(snap.error());
  return write_index_snapshot(folder, std::move(*snap));
}

std::expected<LoadedIndex, std::string> read_index(const std::filesystem::path& folder,
                                                   std::string_view root) {
  const std::filesystem::path path = index_file_path(folder, root);
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return std::unexpected(os_error_now());
  auto opened = read_prefix_and_header(in.get());
  if (!opened) return std::unexpected(opened.error());
  const std::string damaged(INDEX_DAMAGED);

  // The rest of the file is bounded by the file's own size, never by a length read from it.
  const uint64_t rest = opened->file_size - opened->payload_offset;
  // At least the 4-byte declared length must be present, and the packed length must fit the int
  // that LZ4 takes.
  if (rest < 4 || rest - 4 > static_cast<uint64_t>(INT_MAX)) return std::unexpected(damaged);
  ScratchBuffer packed(rest);
  if (!packed.ok()) return std::unexpected(packed.error());
  ssize_t got = pread_full(in.get(), packed.data(), rest, opened->payload_offset);
  if (got < 0) return std::unexpected(os_error_now());
  if (static_cast<uint64_t>(got) < rest) return std::unexpected(damaged);
  // Everything needed has been read, so the descriptor is closed early and its result ignored.
  in.close();

  // An LZ4 block expands at most about 255-fold, which bounds the buffer for a lying declared length;
  // the buffer is not touched beyond what the decoder writes.
  const uint64_t packed_len = rest - 4;
  const uint64_t declared = load<uint32_t>(packed.data());
  // The smallest of three bounds: a declared 4e9 for a 1000-byte block gives a capacity of 255016.
  // A declared length below the real size makes the decoder fail, and the file counts as damaged.
  const uint64_t capacity = std::min({declared, packed_len * 255 + 16, static_cast<uint64_t>(INT_MAX)});
  ScratchBuffer payload(capacity);
  if (!payload.ok()) return std::unexpected(payload.error());
  const int decoded = LZ4_decompress_safe(packed.data() + 4, payload.data(), static_cast<int>(packed_len),
                                          static_cast<int>(capacity));
  // A negative result means malformed input or too small a buffer; both are reported as damage.
  if (decoded < 0) return std::unexpected(damaged);
  packed.release();

  struct Section {
    const char* data;
    uint64_t len;
  };
  std::vector<Section> sections;
  const uint64_t total = static_cast<uint64_t>(decoded);
  uint64_t pos = 0;
  // Fewer than 8 bytes left over are ignored. A seventh section is refused; the excluded section
  // is optional, so both 5 and 6 sections are accepted.
  while (total - pos >= 8) {
    uint64_t len = load<uint64_t>(payload.data() + pos);
    pos += 8;
    if (len > total - pos) return std::unexpected(damaged);
    sections.push_back({payload.data() + pos, len});
    pos += len;
    if (sections.size() > 6) return std::unexpected(damaged);
  }
  if (sections.size() != 5 && sections.size() != 6) return std::unexpected(damaged);

  Tree t;
  // The node section starts 8 bytes into a page-aligned buffer, so it is aligned for Node; copying the
  // range directly spares a zero-filling pass over the largest array.
  const Node* first_node = reinterpret_cast<const Node*>(sections[0].data);
  // Trailing bytes shorter than one Node are dropped by the division; tree_consistent checks the
  // rest.
  const size_t node_count = sections[0].len / sizeof(Node);
  t.nodes.reserve(node_count);
  // The hint is given after reserving and before the copy touches the pages.
  platform::advise_huge_pages(t.nodes.data(), node_count * sizeof(Node));
  t.nodes.assign(first_node, first_node + node_count);
  t.names.reserve(sections[1].len);
  platform::advise_huge_pages(t.names.data(), sections[1].len);
  t.names.assign(sections[1].data, sections[1].len);
  t.order.reserve(sections[2].len / 4);
  platform::advise_huge_pages(t.order.data(), sections[2].len);
  t.order.resize(sections[2].len / 4);
  if (!t.order.empty()) std::memcpy(t.order.data(), sections[2].data, t.order.size() * 4);
  std::string_view ext_text(sections[3].data, sections[3].len);
  // Extension text that is not valid UTF-8 gives a list holding only one empty name.
  t.exts = split_lines(is_valid_utf8(ext_text) ? ext_text : std::string_view());
  t.file_refs.resize(sections[4].len / 8);
  if (!t.file_refs.empty()) std::memcpy(t.file_refs.data(), sections[4].data, t.file_refs.size() * 8);
  if (sections.size() == 6) {
    // A trailing partial id is ignored.
    for (uint64_t i = 0; i + 4 <= sections[5].len; i += 4)
      t.excluded.insert(load<uint32_t>(sections[5].data + i));
  }
  payload.release();
  // Runs only after every array is filled; any failed check reports the file as damaged.
  if (!tree_consistent(t)) return std::unexpected(damaged);

  // A loaded tree starts complete, so graft_subtree finalises it straight away.
  t.generation = 1;
  t.tags_seen_generation = 0;
  t.tags_seen_version = 0;
  t.complete = true;
  return LoadedIndex{std::move(opened->header), std::move(t)};
}

std::vector<Header> list_saved_indexes(const std::filesystem::path& folder) {
  std::vector<Header> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    constexpr std::string_view ext = ".dmki";
    // A file named only ".dmki" is skipped.
    if (name.size() <= ext.size() || !name.ends_with(ext)) continue;
    std::error_code size_ec;
    uint64_t size = it->file_size(size_ec);
    if (size_ec) continue;
    Fd in(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) continue;
    auto opened = read_prefix_and_header(in.get());
    // Files that cannot be opened, or whose header does not read, are skipped without error.
    if (!opened) continue;
    // A file copied or renamed into place holds another root than its name says; opening refuses it.
    if (index_file_name(opened->header.root) != name) continue;
    // fileBytes is replaced by the file's actual size on disk.
    opened->header.fileBytes = size;
    out.push_back(std::move(opened->header));
  }
  // Newest scan first; the stable sort keeps directory order for equal times.
  std::stable_sort(out.begin(), out.end(),
                   [](const Header& a, const Header& b) { return a.scannedAt > b.scannedAt; });
  return out;
}

// Rewrites only the header's reclaimable value and the honest flag, keeping the compressed block.
std::expected<void, std::string> index_set_reclaimable(const std::filesystem::path& folder,
                                                       std::string_view root, uint64_t value,
                                                       const IndexStamp& expect) {
  const std::filesystem::path final_path = index_file_path(folder, root);
  std::lock_guard guard(index_file_lock(final_path));
  Fd in(::open(final_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return std::unexpected(os_error_now());
  auto opened = read_prefix_and_header(in.get());
  if (!opened) return std::unexpected(opened.error());
  Header& h = opened->header;
  // A later save of the same root may have replaced the file; its header is not ours to change.
  if (h.scannedAt != expect.scannedAt || h.nodes != expect.nodes || h.bytes != expect.bytes)
    return std::unexpected("索引檔已被較新的掃描取代，不再改寫");
  h.reclaimable = value;
  // Setting a value here also marks the header honest.
  h.honest = true;
  const std::string text = header_to_json(h);
  if (text.size() > UINT32_MAX) return std::unexpected("索引檔的摘要太長，無法存檔");
  std::string head = prefix_bytes(static_cast<uint32_t>(text.size()));
  head += text;

  // The new header may differ in length, so the prefix and header are written anew and the rest is
  // copied unchanged from the old file.
  return write_file_atomic(final_path, [&](int fd) {
    if (!write_all_fd(fd, head.data(), head.size())) return false;
    auto chunk = std::make_unique_for_overwrite<char[]>(COPY_CHUNK);
    uint64_t offset = opened->payload_offset;
    for (;;) {
      ssize_t n = ::pread(in.get(), chunk.get(), COPY_CHUNK, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      // Reaching the end of the old file ends the copy successfully.
      if (n == 0) return true;
      if (!write_all_fd(fd, chunk.get(), static_cast<size_t>(n))) return false;
      offset += static_cast<uint64_t>(n);
    }
  });
}

}  // namespace kv
