/*
 * Finds clean-up candidates under a tree node: empty folders, zero-byte files that are not
 * markers, and files whose extension names a picture or ZIP-based format. Both collectors share
 * one depth-first walk and the same skip rules. Candidate files are then opened in a worker pool.
 * Pictures are read whole and ZIP files at their tail, and each is checked for truncation or
 * damage. Shared counters report progress and bytes read and carry a cancel flag; findings come
 * back in candidate order.
 */
#include "core/rules/finders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace kv {

namespace {

// A zero-byte file whose lower-cased name ends in one of these suffixes, or equals one of these
// names, is expected to be empty and is not reported.
constexpr std::array<std::string_view, 5> kMarkerSuffixes = {".lock", ".pid", "-wal", "-shm", "-journal"};
constexpr std::array<std::string_view, 10> kMarkerNames = {
    ".keep",      ".gitkeep",      "py.typed",     ".nojekyll",   ".gitignore",
    ".npmignore", ".dockerignore", ".placeholder", "__init__.py", "__init__.pyi"};

// The caller must make sure four bytes exist at the offset; span indexing here is not
// bounds-checked.
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
uint16_t le16(const uint8_t* p) {
  return uint16_t(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) {
  return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32);
}

bool starts(std::span<const uint8_t> b, std::string_view lit, size_t at = 0) {
  return b.size() >= at + lit.size() && std::memcmp(b.data() + at, lit.data(), lit.size()) == 0;
}

// Built once on first use: the standard reflected CRC-32 table, as PNG chunk checksums use.
const std::array<uint32_t, 256>& crc_table() {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

uint32_t crc32(const uint8_t* p, size_t n) {
  const auto& t = crc_table();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Reads up to n bytes at off; the count read, or -1 on an error.
ssize_t pread_full(int fd, uint8_t* buf, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// File-given 64-bit offsets above this would not survive the cast to a signed off_t, so they are
// rejected before any read.
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);

// Finds the end record in the last BROKEN_ZIP_WINDOW bytes and takes the directory's size and
// offset from it, or from the ZIP64 record when its fields are saturated. The file passes when a
// central-directory signature sits at the stated offset or directly before the end record. An
// unreadable tail gives no verdict; a file too short for an end record is broken.
Reason check_zip(int fd, uint64_t size) {
  if (size < 22) return BROKEN_ZIP_DIRECTORY;
  const uint64_t win = std::min<uint64_t>(size, BROKEN_ZIP_WINDOW);
  const uint64_t base = size - win;
  std::vector<uint8_t> w(win);
  if (pread_full(fd, w.data(), win, base) != static_cast<ssize_t>(win)) return std::nullopt;
  size_t at = SIZE_MAX;
  // Scans backwards from the last offset where a whole 22-byte record fits, so the match nearest
  // the file's end wins.
  for (size_t i = win - 22 + 1; i-- > 0;) {
    if (w[i] == 0x50 && w[i + 1] == 0x4B && w[i + 2] == 0x05 && w[i + 3] == 0x06) {
      at = i;
      break;
    }
  }
  if (at == SIZE_MAX) return BROKEN_ZIP_DIRECTORY;
  const uint16_t count = le16(&w[at + 10]);
  uint64_t cd_size = le32(&w[at + 12]);
  uint64_t cd_off = le32(&w[at + 16]);
  // Saturated fields send the lookup to the ZIP64 locator, which must sit just before the end
  // record and points at the 56-byte ZIP64 record.
  if (count == 0xFFFF || cd_off == 0xFFFFFFFFu) {
    if (at < 20) return BROKEN_ZIP_DIRECTORY;
    const uint8_t* loc = &w[at - 20];
    if (!(loc[0] == 0x50 && loc[1] == 0x4B && loc[2] == 0x06 && loc[3] == 0x07)) return BROKEN_ZIP_DIRECTORY;
    const uint64_t rec_off = le64(loc + 8);
    if (rec_off > kMaxOffset) return std::nullopt;
    uint8_t rec[56];
    if (pread_full(fd, rec, sizeof rec, rec_off) != static_cast<ssize_t>(sizeof rec))
      return BROKEN_ZIP_DIRECTORY;
    if (!(rec[0] == 0x50 && rec[1] == 0x4B && rec[2] == 0x06 && rec[3] == 0x06)) return BROKEN_ZIP_DIRECTORY;
    cd_size = le64(rec + 40);
    cd_off = le64(rec + 48);
  }
  // An empty archive has no directory to find, so it passes.
  if (count == 0 && cd_size == 0) return std::nullopt;
  const uint64_t end = base + at;
  // Compared without forming offset + size, which could wrap for a hostile 64-bit field.
  if (cd_off <= end && cd_size <= end - cd_off && zip_cd_signature_at(size, fd, cd_off)) return std::nullopt;
  // A directory placed immediately before the end record also counts, whatever the stated offset
  // says.
  if (cd_size <= end && zip_cd_signature_at(size, fd, end - cd_size)) return std::nullopt;
  return BROKEN_ZIP_DIRECTORY;
}

}  // namespace

// True only when the tree holds a tag for id equal to 1; an empty tag map answers false without a
// lookup.
bool tree_id_state_filter(const Tree& tree, uint32_t id) {
  if (tree.tags.empty()) return false;
  auto it = tree.tags.find(id);
  return it != tree.tags.end() && it->second == 1;
}

bool is_zero_byte_marker(std::string_view name) {
  for (auto s : kMarkerSuffixes)
    if (name.ends_with(s)) return true;
  return std::find(kMarkerNames.begin(), kMarkerNames.end(), name) != kMarkerNames.end();
}

// Takes a lower-case extension without the dot. Office formats map to the ZIP kind because their
// files are ZIP containers.
uint8_t broken_kind_of_ext(std::string_view e) {
  if (e == "png") return 0;
  if (e == "jpg" || e == "jpeg" || e == "jfif") return 1;
  if (e == "gif") return 2;
  if (e == "bmp") return 3;
  if (e == "webp") return 4;
  if (e == "zip" || e == "docx" || e == "xlsx" || e == "pptx") return BROKEN_KIND_ZIP;
  return BROKEN_KIND_NONE;
}

namespace {

// Depth-first over the children that pass the shared skip rules; `visit` says whether to enter a folder.
template <class Visit>
void walk_examined(const Tree& tree, uint32_t start, const std::vector<uint8_t>& classes,
                   const NodeSkip& skip, Visit&& visit) {
  // The start node itself is never visited, only what lies below it.
  if (!tree.has(start)) return;
  std::vector<uint32_t> stack{start};
  while (!stack.empty()) {
    const Node& d = tree.nodes[stack.back()];
    stack.pop_back();
    if (d.first_child == NO_NODE) continue;
    // Children occupy consecutive ids from first_child; the loop also stops at the end of the
    // tree.
    for (uint32_t c = d.first_child; c < d.first_child + d.child_count && c < tree.size(); ++c) {
      const Node& n = tree.nodes[c];
      // Removed nodes, nodes with a nonzero class, nodes the skip callback rejects and reparse
      // points are neither reported nor entered.
      if (n.removed() || (c < classes.size() && classes[c] != 0) || (skip && skip(c))) continue;
      if (n.flags & FLAG_REPARSE) continue;
      if (visit(c, n)) stack.push_back(c);
    }
  }
}

}  // namespace

SmallStuff small_stuff_collect(const Tree& tree, uint32_t start, const std::vector<uint8_t>& classes,
                               const NodeSkip& skip) {
  SmallStuff out;
  walk_examined(tree, start, classes, skip, [&](uint32_t id, const Node& n) {
    if (n.is_dir()) {
      // A readable folder with a zero file count is reported and not entered, so empty folders
      // inside it are not listed again. Denied or pending folders are entered instead.
      if (n.files == 0 && !(n.flags & (FLAG_DENIED | FLAG_PENDING))) {
        out.empty_dirs.push_back(id);
        return false;
      }
      return true;
    }
    if (n.size == 0 && !is_zero_byte_marker(node_name_lower(tree, id))) out.zero_files.push_back(id);
    return false;
  });
  return out;
}

std::vector<BrokenPair> broken_candidates(const Tree& tree, uint32_t start,
                                          const std::vector<uint8_t>& classes, const NodeSkip& skip) {
  std::vector<BrokenPair> out;
  walk_examined(tree, start, classes, skip, [&](uint32_t id, const Node& n) {
    if (n.is_dir()) return true;
    // Empty files are skipped. The extension after the last dot picks the kind, so "a.tar.zip"
    // gives "zip", and a name without a dot is skipped.
    if (n.size == 0) return false;
    const std::string lower = node_name_lower(tree, id);
    const size_t dot = lower.rfind('.');
    if (dot == std::string::npos) return false;
    const uint8_t kind = broken_kind_of_ext(std::string_view(lower).substr(dot + 1));
    if (kind != BROKEN_KIND_NONE) out.push_back({id, kind});
    return false;
  });
  return out;
}

std::vector<BrokenCandidate> broken_candidate_paths(const Tree& tree, const std::vector<BrokenPair>& pairs) {
  std::vector<BrokenCandidate> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) out.push_back({node_nt_path(tree, p.id), p.id, p.kind});
  return out;
}

// Walks the chunks after the signature, whose first chunk must be IHDR. Each whole chunk's CRC
// over type and data must match, and IEND ends a good file. A mismatch means damaged; running out
// of bytes before IEND means truncated.
Reason broken_check_png(std::span<const uint8_t> b) {
  static constexpr uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() < 8 || std::memcmp(b.data(), sig, 8) != 0) return BROKEN_NOT_THIS_KIND;
  uint64_t pos = 8;
  bool first = true;
  while (b.size() - pos >= 8) {
    const uint64_t len = be32(b, pos);
    if (first && !starts(b, "IHDR", pos + 4)) return BROKEN_NOT_THIS_KIND;
    first = false;
    // The sum cannot wrap: len is below 2^32 and pos stays within the buffer.
    if (pos + 12 + len > b.size()) break;
    const uint32_t crc = crc32(b.data() + pos + 4, 4 + len);
    if (crc != be32(b, pos + 8 + len)) return BROKEN_DAMAGED;
    if (starts(b, "IEND", pos + 4)) return std::nullopt;
    pos += 12 + len;
  }
  return BROKEN_TRUNCATED;
}

// Steps from marker to marker by segment lengths, skipping fill bytes. After a start-of-scan
// segment it searches the scan data for the next real marker. Reaching end-of-image is good.
// Running past the buffer is truncated, and a non-marker byte where a marker belongs is damaged.
Reason broken_check_jpeg(std::span<const uint8_t> b) {
  const size_t n = b.size();
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8 || b[2] != 0xFF) return BROKEN_NOT_THIS_KIND;
  size_t pos = 2;
  while (pos < n) {
    if (b[pos] != 0xFF) return BROKEN_DAMAGED;
    while (pos < n && b[pos] == 0xFF) ++pos;
    if (pos >= n) return BROKEN_TRUNCATED;
    const uint8_t m = b[pos++];
    // These markers stand alone with no length field.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
    if (m == 0xD9) return std::nullopt;
    if (n - pos < 2) return BROKEN_TRUNCATED;
    const size_t len = (size_t(b[pos]) << 8) | b[pos + 1];
    if (len < 2 || len > n - pos) return BROKEN_TRUNCATED;
    pos += len;
    if (m != 0xDA) continue;
    for (;;) {
      const uint8_t* ff = static_cast<const uint8_t*>(std::memchr(b.data() + pos, 0xFF, n - pos));
      if (!ff) return BROKEN_TRUNCATED;
      const size_t i = static_cast<size_t>(ff - b.data());
      if (i + 1 >= n) return BROKEN_TRUNCATED;
      const uint8_t next = b[i + 1];
      // Inside scan data a stuffed zero or a restart marker is data, so the search continues past
      // it.
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        pos = i + 2;
      } else if (next == 0xFF) {
        // Fill bytes: the second FF may start the marker, so look again from it.
        pos = i + 1;
      } else {
        pos = i;
        break;
      }
    }
  }
  return BROKEN_TRUNCATED;
}

// Checks only that the last byte is the trailer once trailing zero bytes are dropped; the image
// data is not parsed.
Reason broken_check_gif(std::span<const uint8_t> b) {
  if (b.size() <= 12 || !(starts(b, "GIF87a") || starts(b, "GIF89a"))) return BROKEN_NOT_THIS_KIND;
  size_t last = b.size();
  while (last > 0 && b[last - 1] == 0) --last;
  if (last > 0 && b[last - 1] == 0x3B) return std::nullopt;
  return BROKEN_TRUNCATED;
}

// Truncated when the header's stated file size (if nonzero) or its pixel-data offset lies beyond
// the bytes read.
Reason broken_check_bmp(std::span<const uint8_t> b) {
  if (b.size() < 26 || !starts(b, "BM")) return BROKEN_NOT_THIS_KIND;
  const uint64_t file_size = le32(b.data() + 2);
  if (file_size != 0 && file_size > b.size()) return BROKEN_TRUNCATED;
  if (le32(b.data() + 10) >= b.size()) return BROKEN_TRUNCATED;
  return std::nullopt;
}

// The RIFF size plus its 8-byte header must fit in the bytes read; the 64-bit sum cannot wrap.
Reason broken_check_webp(std::span<const uint8_t> b) {
  if (b.size() < 16) return BROKEN_NOT_THIS_KIND;
  if (b.size() < uint64_t(le32(b.data() + 4)) + 8) return BROKEN_TRUNCATED;
  return std::nullopt;
}

bool is_other_known_format(std::span<const uint8_t> b) {
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0x0A) return true;
  if (b.size() < 4) return false;
  static constexpr uint8_t tiff_le[4] = {0x49, 0x49, 0x2A, 0x00}, tiff_be[4] = {0x4D, 0x4D, 0x00, 0x2A},
                           ico[4] = {0x00, 0x00, 0x01, 0x00};
  for (const uint8_t* sig : {tiff_le, tiff_be, ico})
    if (std::memcmp(b.data(), sig, 4) == 0) return true;
  return starts(b, "<svg") || starts(b, "<?xml") || starts(b, "8BPS") ||
         (b.size() >= 12 && starts(b, "ftyp", 4));
}

// Dispatches on the content's signature, not the extension, so each file is checked by the format
// it really holds. Other recognised formats pass. An all-zero buffer, including an empty one, is
// truncated; anything else is not this kind.
Reason broken_check_content(std::span<const uint8_t> b) {
  static constexpr uint8_t png[4] = {0x89, 0x50, 0x4E, 0x47};
  if (b.size() >= 4 && std::memcmp(b.data(), png, 4) == 0) return broken_check_png(b);
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return broken_check_jpeg(b);
  if (starts(b, "GIF8")) return broken_check_gif(b);
  if (starts(b, "BM")) return broken_check_bmp(b);
  if (b.size() >= 12 && starts(b, "RIFF") && starts(b, "WEBP", 8)) return broken_check_webp(b);
  if (is_other_known_format(b)) return std::nullopt;
  if (std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; })) return BROKEN_TRUNCATED;
  return BROKEN_NOT_THIS_KIND;
}

// Needs four whole bytes before size, tested without forming offset + 4.
bool zip_cd_signature_at(uint64_t size, int fd, uint64_t offset) {
  if (size < 4 || offset > size - 4 || offset > kMaxOffset) return false;
  uint8_t sig[4];
  if (pread_full(fd, sig, 4, offset) != 4) return false;
  return sig[0] == 0x50 && sig[1] == 0x4B && sig[2] == 0x01 && sig[3] == 0x02;
}

namespace {

// The check, also giving the size fstat saw when the file could be opened.
Reason check_file_sized(const std::string& path, uint8_t kind, std::optional<uint64_t>& seen) {
  // O_NONBLOCK and the regular-file test keep a FIFO or device under a picture's name from blocking a worker.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  // Open or fstat failure gives no verdict; seen is set only once fstat succeeds.
  if (fd < 0) return std::nullopt;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  seen = size;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  if (kind == BROKEN_KIND_ZIP) return check_zip(fd, size);
  // Pictures above BROKEN_PICTURE_CAP are not read and get no verdict.
  if (size > BROKEN_PICTURE_CAP) return std::nullopt;
  // One buffer per worker for the usual small pictures; no zero-filling of bytes about to be read.
  constexpr uint64_t kKeep = 4u << 20;
  thread_local std::unique_ptr<uint8_t[]> kept;
  thread_local uint64_t kept_size = 0;
  std::unique_ptr<uint8_t[]> big;
  uint8_t* buf;
  if (size <= kKeep) {
    // The kept buffer is always kKeep bytes, so each thread allocates it once. Larger files up to
    // the cap get a buffer for this call only.
    if (kept_size < size || !kept) {
      kept.reset(new uint8_t[kKeep]);
      kept_size = kKeep;
    }
    buf = kept.get();
  } else {
    big.reset(new uint8_t[size]);
    buf = big.get();
  }
  const ssize_t got = pread_full(fd, buf, size, 0);
  if (got < 0) return std::nullopt;
  return broken_check_content({buf, static_cast<size_t>(got)});
}

}  // namespace

Reason broken_check_file(const std::string& path, uint8_t kind) {
  std::optional<uint64_t> seen;
  return check_file_sized(path, kind, seen);
}

// Once cancel is set, records are skipped with no verdict and are not counted in done. The size
// comes from the opened file, or from lstat when opening failed. read_bytes grows by at most the
// ZIP window or the picture cap.
void broken_fold(const BrokenCandidate& c, BrokenCounters& counters, Reason& out) {
  if (counters.cancel.load(std::memory_order_relaxed)) return;
  std::optional<uint64_t> size;
  out = check_file_sized(c.path, c.kind, size);
  if (!size) {
    struct stat st {};
    if (::lstat(c.path.c_str(), &st) == 0) size = static_cast<uint64_t>(st.st_size);
  }
  if (size) {
    const uint64_t cap = c.kind == BROKEN_KIND_ZIP ? BROKEN_ZIP_WINDOW : BROKEN_PICTURE_CAP;
    counters.read_bytes.fetch_add(std::min(*size, cap));
  }
  counters.done.fetch_add(1);
}

std::vector<BrokenFinding> broken_run_pool(const std::vector<BrokenCandidate>& records,
                                           BrokenCounters& counters, int threads) {
  // One slot per record keeps the findings in candidate order without joining per-worker lists.
  std::vector<Reason> reasons(records.size());
  auto work = [&] {
    // Each worker takes the next record, so one slow file never holds up a fixed share of others.
    std::atomic<size_t> next{0};
    tbb::task_group group;
    for (int t = 0; t < std::max(threads, 1); ++t)
      group.run([&] {
        for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < records.size();)
          broken_fold(records[k], counters, reasons[k]);
      });
    group.wait();
  };
  // An arena of the requested width runs the workers. If it cannot be initialised, the same loop
  // runs in the caller's context on the shared pool.
  tbb::task_arena arena(std::max(threads, 1));
  bool own_pool = true;
  try {
    arena.initialize();
  } catch (const std::exception&) {
    own_pool = false;  // the shared pool does the same work
  }
  if (own_pool)
    arena.execute(work);
  else
    work();
  // Only records that got a reason become findings, kept in candidate order.
  std::vector<BrokenFinding> out;
  for (size_t i = 0; i < records.size(); ++i)
    if (reasons[i]) out.push_back({records[i].id, *reasons[i]});
  return out;
}

}  // namespace kv
