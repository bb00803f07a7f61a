/*
 * Reads trash records and moves the newest matching trashed item back to its original path.
 * restore_from_trashes first collapses the requested paths to restore_key keys. It then scans each
 * trash's info folder, parses every record with parse_trashinfo, and keeps per key the latest
 * deletion that lies in the request window and whose item is still in files. Each chosen item is
 * moved with renameat2 and RENAME_NOREPLACE into a folder opened by open_parent_chain, and its
 * record is deleted only after that move. history_restore_script wraps this for JSON and sorts
 * every requested path into restored, missing or exists.
 */
#include "core/ops/restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>

#include "core/base/text.h"

namespace kv {

namespace {

constexpr std::string_view kInfoSuffix = ".trashinfo";
// A record is a few lines; anything far bigger is not one.
constexpr off_t kMaxInfoBytes = 64 * 1024;

// Gives the value of one hex digit in either case, or -1, which percent_decode treats as a broken
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads n decimal digits starting at `at` into out and answers false on any non-digit. The caller
// checks the length first, so no index runs past the end; "0930" gives 930.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Owns one descriptor and closes it on destruction. Move assignment swaps, so the old descriptor
// is closed when the moved-from Fd dies, for example the temporary in `dir = Fd(next)`.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::optional<std::string> read_small_file(int dirfd, const char* name) {
  // O_NOFOLLOW refuses a record that is a link, and O_NONBLOCK keeps a FIFO placed in info from
  // blocking the open. fstat then rejects anything that is not a regular file.
  Fd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxInfoBytes) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The size is checked again while reading because the file can grow after fstat.
    if (text.size() > static_cast<size_t>(kMaxInfoBytes)) return std::nullopt;
  }
  return text;
}

// Opens the folder that will hold `path`, making missing folders on the way; no link is followed.
Fd open_parent_chain(const std::string& path, std::string& leaf) {
  size_t slash = path.rfind('/');
  // A path with no slash, or one ending in a slash, has no leaf. For /a/b/c the leaf is c and the
  // walk goes through a and b from the root.
  if (slash == std::string::npos || slash + 1 >= path.size()) return Fd();
  leaf = path.substr(slash + 1);
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (std::string_view part : split_path_components(std::string_view(path).substr(0, slash), '/')) {
    if (!dir) return Fd();
    std::string name(part);
    // Each step opens relative to the previous folder with O_NOFOLLOW, so a link anywhere in the
    // chain fails the open instead of being followed.
    int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // EEXIST is accepted because the folder may appear in between, and the reopen then decides.
      // A failed reopen leaves dir empty, which the next turn or the caller catches.
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return Fd();
      next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    dir = Fd(next);
  }
  return dir;
}

// Holds the files and info folders of one trash, kept open from the scan through the moves so
// renames act on the folders that were listed.
struct OpenTrash {
  Fd files, info;
};

// Holds the chosen copy: its index into the trashes and into `open`, the shared base name, and its
// parsed record.
struct Candidate {
  size_t trash = 0;
  std::string name;  // files/NAME, info/NAME.trashinfo
  TrashInfo info;
};

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs two more characters: "%4" at the end gives none, and "%41" gives A.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // A NUL, whether literal or decoded from %00, is refused because the result is used as a C
    // path.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

std::optional<std::pair<int64_t, int64_t>> parse_deletion_date(std::string_view s) {
  // Only the exact 19-character form is read, so zone suffixes or fractions of a second fail.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
      !digits(s, 14, 2, mi) || !digits(s, 17, 2, se))
    return std::nullopt;
  // Fields are range-checked one by one. A day such as 31 in a short month is left to mktime and
  // timegm to normalise, and 60 seconds allows a leap second.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // The copy is taken before tm_isdst becomes -1, so timegm sees 0 while mktime decides daylight
  // saving itself.
  std::tm utc = tm;
  tm.tm_isdst = -1;
  time_t local = std::mktime(&tm);
  time_t as_utc = ::timegm(&utc);
  return std::pair<int64_t, int64_t>(static_cast<int64_t>(local), static_cast<int64_t>(as_utc));
}

std::optional<TrashInfo> parse_trashinfo(std::string_view text, std::string_view topdir) {
  // seen_group requires the first header to be [Trash Info], so a key before it or another group
  // first refuses the text. in_group ignores keys of later groups.
  bool in_group = false, seen_group = false;
  std::optional<std::string> path_text, date_text;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // CRLF line ends are accepted.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (!seen_group && line != "[Trash Info]") return std::nullopt;
      seen_group = true;
      in_group = line == "[Trash Info]";
      continue;
    }
    if (!seen_group) return std::nullopt;
    if (!in_group) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // Only the first Path and DeletionDate in the group count. Repeats and unknown keys pass
    // silently.
    if (key == "Path" && !path_text) path_text = std::string(value);
    if (key == "DeletionDate" && !date_text) date_text = std::string(value);
  }
  if (!path_text || !date_text) return std::nullopt;
  auto bytes = percent_decode(*path_text);
  if (!bytes || bytes->empty()) return std::nullopt;
  // A .. part anywhere refuses the record, so the restored path cannot climb out of the folders it
  // names.
  for (std::string_view part : split_path_components(*bytes, '/')) {
    if (part == "..") return std::nullopt;
  }
  std::string path;
  if (bytes->front() == '/') {
    path = std::move(*bytes);
  } else {
    // A relative Path needs an absolute topdir: topdir /mnt/d with Path a/b gives /mnt/d/a/b.
    if (topdir.empty() || topdir.front() != '/') return std::nullopt;
    path = std::string(topdir);
    if (path.back() != '/') path += '/';
    path += *bytes;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Restoring onto the root or onto the trash's own top folder is refused.
  if (path == "/" || path == topdir) return std::nullopt;
  auto date = parse_deletion_date(*date_text);
  if (!date) return std::nullopt;
  return TrashInfo{std::move(path), date->first, date->second};
}

std::pair<uint64_t, uint64_t> restore_window(uint64_t at, std::optional<uint64_t> started) {
  // The window starts 120 seconds before the earlier time, clamped at 0, and ends 600 seconds
  // after `at`. For example, at 1000 with started 900 gives (780, 1600).
  uint64_t start = started ? std::min(*started, at) : at;
  return {start < 120 ? 0 : start - 120, at + 600};
}

std::string restore_key(std::string_view path) {
  // Trimming makes /a/b/ and /a/b one key, and the lossy conversion lets a display path from the
  // request meet a record's exact bytes.
  std::string key = lossy_utf8(path);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

RestoreResult restore_from_trashes(const RestoreRequest& request, const std::vector<TrashDir>& trashes) {
  // Each key once, in request order, answered with the path text as the request gave it.
  std::vector<std::pair<std::string, std::string>> wanted;
  std::map<std::string, std::optional<Candidate>> best;
  for (const std::string& p : request.paths) {
    std::string key = restore_key(p);
    // A repeated key is dropped, and the first spelling is kept for the answer.
    if (best.emplace(key, std::nullopt).second) wanted.emplace_back(key, p);
  }
  // Negative times, such as a failed mktime's -1, never match.
  auto in_window = [&](int64_t t) {
    return t >= 0 && static_cast<uint64_t>(t) >= request.from && static_cast<uint64_t>(t) <= request.until;
  };

  std::vector<OpenTrash> open;
  for (size_t t = 0; t < trashes.size(); ++t) {
    Fd root(::open(trashes[t].dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    OpenTrash ot;
    if (root) {
      ot.files = Fd(::openat(root.get(), "files", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      ot.info = Fd(::openat(root.get(), "info", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (ot.files && ot.info) {
      // The listing uses a duplicate because closedir closes the descriptor it was given, and
      // ot.info must stay open for the reads here and the unlink later. If fdopendir fails it does
      // not take the duplicate, so it is closed by hand.
      int listing = ::dup(ot.info.get());
      DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
      if (!d && listing >= 0) ::close(listing);
      while (d) {
        struct dirent* e = ::readdir(d);
        if (!e) break;
        std::string_view file(e->d_name);
        // A file named only .trashinfo has no item name and is skipped.
        if (file.size() <= kInfoSuffix.size() || !file.ends_with(kInfoSuffix)) continue;
        auto text = read_small_file(ot.info.get(), e->d_name);
        if (!text) continue;
        auto info = parse_trashinfo(*text, trashes[t].topdir);
        if (!info) continue;
        auto it = best.find(restore_key(info->path));
        if (it == best.end()) continue;
        // A record counts when either reading of its date lies in the window.
        if (!in_window(info->deleted_local) && !in_window(info->deleted_utc)) continue;
        std::string name(file.substr(0, file.size() - kInfoSuffix.size()));
        struct stat st {};
        // The item must still be in files. AT_SYMLINK_NOFOLLOW makes a trashed link count as
        // present.
        if (::fstatat(ot.files.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // The newest deletion by its local reading wins. On a tie the first one found stays, so
        // earlier trashes in the list take precedence.
        if (it->second && it->second->info.deleted_local >= info->deleted_local) continue;
        it->second = Candidate{t, std::move(name), std::move(*info)};
      }
      if (d) ::closedir(d);
    }
    // Every trash gets an entry in `open`, even one that failed to open, so Candidate::trash
    // indexes it directly.
    open.push_back(std::move(ot));
  }

  RestoreResult out;
  for (const auto& [key, shown] : wanted) {
    const std::optional<Candidate>& c = best[key];
    if (!c) {
      out.missing.push_back(shown);
      continue;
    }
    struct stat st {};
    // Anything at the original path, even a dangling link, means the place is taken.
    if (::lstat(c->info.path.c_str(), &st) == 0) {
      out.exists.push_back(shown);
      continue;
    }
    std::string leaf;
    // A parent chain that cannot be opened or made, for example one with a link on the way, counts
    // as missing.
    Fd parent = open_parent_chain(c->info.path, leaf);
    if (!parent) {
      out.missing.push_back(shown);
      continue;
    }
    const OpenTrash& ot = open[c->trash];
    // RENAME_NOREPLACE covers the gap after the lstat: if something appears meanwhile, the rename
    // fails with EEXIST and the item stays in the trash with its record.
    if (::renameat2(ot.files.get(), c->name.c_str(), parent.get(), leaf.c_str(), RENAME_NOREPLACE) != 0) {
      (errno == EEXIST ? out.exists : out.missing).push_back(shown);
      continue;
    }
    // The record goes only once its item is back, so an interruption loses nothing.
    ::unlinkat(ot.info.get(), (c->name + std::string(kInfoSuffix)).c_str(), 0);
    out.restored.push_back(shown);
  }
  return out;
}

std::expected<Json, std::string> history_restore_script(const Json& request) {
  if (!request.is_object()) return std::unexpected("invalid restore request: not an object");
  RestoreRequest r;
  // from and until must both be present and read by json_as_u64; a single non-string entry in
  // paths refuses the whole request.
  auto from = request.contains("from") ? json_as_u64(request["from"]) : std::nullopt;
  auto until = request.contains("until") ? json_as_u64(request["until"]) : std::nullopt;
  if (!from || !until || !request.contains("paths") || !request["paths"].is_array())
    return std::unexpected("invalid restore request");
  r.from = *from;
  r.until = *until;
  for (const Json& p : request["paths"]) {
    auto s = json_as_string(p);
    if (!s) return std::unexpected("invalid restore request");
    r.paths.push_back(std::move(*s));
  }
  RestoreResult res = restore_from_trashes(r, trashes_for_paths(r.paths));
  return Json{{"restored", res.restored}, {"missing", res.missing}, {"exists", res.exists}};
}

}  // namespace kv
