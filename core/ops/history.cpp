/*
 * Reads and writes the operation history as a JSON document holding one entries array. Saving
 * serialises every entry in a fixed key order and writes the whole text atomically through a
 * temporary file beside the target. Reading refuses a final link, non-regular files and files over
 * the size cap, then parses strictly, so one missing key or wrong type marks the whole file
 * Unparsable instead of keeping part of it. history_insert keeps the list newest first, with ids
 * that grow and a bounded length.
 */
#include "core/ops/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "platform/errors.h"

namespace kv::history {

namespace {

OrderedJson entry_json(const Entry& e) {
  // Keys are written in the same order every time; started is omitted when unset, while target and
  // undone are always written through json_opt.
  OrderedJson items = OrderedJson::array();
  for (const Item& it : e.items) {
    OrderedJson item;
    item["path"] = it.path;
    item["size"] = it.size;
    item["ok"] = it.ok;
    items.push_back(std::move(item));
  }
  OrderedJson o;
  o["id"] = e.id;
  o["at"] = e.at;
  o["kind"] = e.kind;
  o["items"] = std::move(items);
  o["bytes"] = e.bytes;
  o["target"] = json_opt(e.target);
  o["note"] = e.note;
  o["undone"] = json_opt(e.undone);
  if (e.started) o["started"] = *e.started;
  return o;
}

const Json* member(const Json& o, const char* key) {
  // Null when the key is absent, so callers can tell a missing key from one holding null.
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// A required value of the expected type, else the reason the file is unreadable.
template <class T>
std::expected<T, std::string> required(const Json& o, const char* key, std::optional<T> (*as)(const Json&)) {
  const Json* v = member(o, key);
  if (!v) return std::unexpected(std::string("missing key ") + key);
  auto r = as(*v);
  if (!r) return std::unexpected(std::string("wrong type for ") + key);
  return *r;
}

// Absent and null are the same; any other value must have the type.
template <class T>
std::expected<std::optional<T>, std::string> optional_of(const Json& o, const char* key,
                                                         std::optional<T> (*as)(const Json&)) {
  const Json* v = member(o, key);
  if (!v || v->is_null()) return std::optional<T>{};
  auto r = as(*v);
  if (!r) return std::unexpected(std::string("wrong type for ") + key);
  return r;
}

// Fields are checked in the order path, size, ok, and the first bad one ends the parse with its
// reason.
std::expected<Item, std::string> item_of(const Json& o) {
  if (!o.is_object()) return std::unexpected("an item is not an object");
  auto path = required<std::string>(o, "path", json_as_string);
  if (!path) return std::unexpected(path.error());
  auto size = required<uint64_t>(o, "size", json_as_u64);
  if (!size) return std::unexpected(size.error());
  auto ok = required<bool>(o, "ok", json_as_bool);
  if (!ok) return std::unexpected(ok.error());
  return Item{std::move(*path), *size, *ok};
}

std::expected<Entry, std::string> entry_of(const Json& o) {
  if (!o.is_object()) return std::unexpected("an entry is not an object");
  // Every field is validated before any is stored, and one bad item fails the whole entry; an
  // absent or null note becomes an empty string.
  Entry e;
  auto id = required<uint64_t>(o, "id", json_as_u64);
  if (!id) return std::unexpected(id.error());
  auto at = required<uint64_t>(o, "at", json_as_u64);
  if (!at) return std::unexpected(at.error());
  auto kind = required<std::string>(o, "kind", json_as_string);
  if (!kind) return std::unexpected(kind.error());
  auto bytes = required<uint64_t>(o, "bytes", json_as_u64);
  if (!bytes) return std::unexpected(bytes.error());
  const Json* items = member(o, "items");
  if (!items) return std::unexpected("missing key items");
  if (!items->is_array()) return std::unexpected("wrong type for items");
  for (const Json& i : *items) {
    auto item = item_of(i);
    if (!item) return std::unexpected(item.error());
    e.items.push_back(std::move(*item));
  }
  auto target = optional_of<std::string>(o, "target", json_as_string);
  if (!target) return std::unexpected(target.error());
  auto note = optional_of<std::string>(o, "note", json_as_string);
  if (!note) return std::unexpected(note.error());
  auto undone = optional_of<uint64_t>(o, "undone", json_as_u64);
  if (!undone) return std::unexpected(undone.error());
  auto started = optional_of<uint64_t>(o, "started", json_as_u64);
  if (!started) return std::unexpected(started.error());
  e.id = *id;
  e.at = *at;
  e.kind = std::move(*kind);
  e.bytes = *bytes;
  e.target = std::move(*target);
  e.note = note->value_or("");
  e.undone = *undone;
  e.started = *started;
  return e;
}

// Files bigger than any 300-entry history are refused rather than read whole.
constexpr off_t kMaxFileBytes = 64 << 20;

}  // namespace

OrderedJson history_entries_json(const std::vector<Entry>& entries) {
  OrderedJson list = OrderedJson::array();
  for (const Entry& e : entries) list.push_back(entry_json(e));
  return list;
}

std::string history_serialise(const std::vector<Entry>& entries) {
  OrderedJson root;
  root["entries"] = history_entries_json(entries);
  // Indented by two spaces; text that is not valid UTF-8 is replaced instead of making dump throw.
  return root.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<std::vector<Entry>, std::string> history_parse(std::string_view text) {
  auto parsed = json_parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected("the root is not an object");
  const Json* list = member(*parsed, "entries");
  if (!list) return std::unexpected("missing key entries");
  if (!list->is_array()) return std::unexpected("wrong type for entries");
  std::vector<Entry> out;
  out.reserve(list->size());
  // Entries are parsed in order and the first error stands as the reason for the whole text.
  for (const Json& e : *list) {
    auto entry = entry_of(e);
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

Loaded history_read(const std::string& path) {
  Loaded out;
  // O_NOFOLLOW makes a link at the path fail to open and count as a read error; a missing file
  // returns the default Loaded unchanged.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    out.state = LoadState::ReadError;
    out.error = os_error_text(errno);
    return out;
  }
  struct stat st {};
  std::string text;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    // A folder reports EISDIR and any other non-regular file EINVAL, so no device or pipe is read.
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else if (st.st_size > kMaxFileBytes) {
    // Files over 64 MiB (67,108,864 bytes) are refused with EFBIG before any read.
    err = EFBIG;
  } else {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // Reads interrupted by a signal are retried; the loop ends at end of file or on the first
      // real error.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (err) {
    out.state = LoadState::ReadError;
    out.error = os_error_text(err);
    return out;
  }
  auto parsed = history_parse(text);
  if (!parsed) {
    out.state = LoadState::Unparsable;
    out.error = parsed.error();
    return out;
  }
  out.state = LoadState::Ok;
  out.entries = std::move(*parsed);
  return out;
}

std::vector<Entry> history_load(const std::string& path) {
  // Drops the load state and any error text, keeping only the entries.
  return history_read(path).entries;
}

std::expected<void, std::string> history_save(const std::string& path, const std::vector<Entry>& entries) {
  std::filesystem::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
  }
  std::filesystem::path temp = target;
  // "history.json" becomes "history.json.tmp" beside it, the file write_file_atomic writes through
  // before replacing the target.
  temp.replace_extension("json.tmp");
  std::string text = history_serialise(entries);
  return write_file_atomic(
      target, [&text](int fd) { return write_all_fd(fd, text.data(), text.size()); }, temp);
}

void history_insert(std::vector<Entry>& entries, Entry entry) {
  // New entries go to the front with an id at least one above the newest: with the newest at 41,
  // an entry with id 0 gets 42 and one with 50 keeps 50; on an empty list the floor is 1. Past
  // kMaxEntries the oldest, at the back, are dropped.
  uint64_t floor = entries.empty() ? 1 : entries.front().id + 1;
  if (entry.id < floor) entry.id = floor;
  entries.insert(entries.begin(), std::move(entry));
  if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
}

uint64_t unix_seconds_of(int64_t seconds_since_epoch) {
  // Times before the epoch clamp to 0 rather than wrapping to a huge unsigned value.
  return seconds_since_epoch < 0 ? 0 : static_cast<uint64_t>(seconds_since_epoch);
}

}  // namespace kv::history
