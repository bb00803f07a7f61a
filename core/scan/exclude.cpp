/*
 * Keeps the user's exclusion rules in a JSON file and compiles them into a matcher the scan asks
 * for each child folder. Loading tolerates a missing or damaged file, and saving first moves a
 * damaged file aside before writing atomically. Rules stay as typed; when compiled, names and
 * paths are trimmed of Unicode white space and lower-cased, and globs are also split into code
 * points so ? and * count characters, not bytes. Removal drops every rule that would keep a given
 * folder out.
 */
#include "core/scan/exclude.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "platform/errors.h"
#include "platform/fs.h"

namespace kv {

namespace {

// One code point of valid UTF-8 at `pos`; returns its byte length.
size_t decode_at(std::string_view s, size_t pos, char32_t& c) {
  // The lead byte gives the length, clamped to the bytes left so a cut-off tail never reads past
  // the end. Example: C3 A9 has length 2 and gives (0xC3 & 0x1F) << 6 | (0xA9 & 0x3F) = 0xE9.
  auto b = static_cast<unsigned char>(s[pos]);
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  len = std::min(len, s.size() - pos);
  c = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  return len;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  char32_t c;
  for (size_t i = 0; i < s.size();) {
    i += decode_at(s, i, c);
    out.push_back(c);
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string trim_white(std::string_view text) {
  // Made valid UTF-8 first, as decode_at requires.
  std::string s = lossy_utf8(text);
  size_t b = 0, e = s.size();
  char32_t c;
  while (b < e) {
    size_t len = decode_at(s, b, c);
    if (!is_white_space(c)) break;
    b += len;
  }
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    decode_at(s, start, c);
    if (!is_white_space(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::expected<std::vector<std::string>, std::string> string_list(const Json& v, std::string_view key) {
  // The message names the key, for example "names" is not a list of texts.
  auto bad = [&] {
    std::string msg = "\"";
    msg.append(key).append("\" is not a list of texts");
    return std::unexpected(std::move(msg));
  };
  if (!v.is_array()) return bad();
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return bad();
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::filesystem::path rules_file(const std::filesystem::path& data_dir) {
  return data_dir / EXCLUDE_FILE;
}

enum class ReadState { Missing, Ok, Failed };

ReadState read_file(const std::filesystem::path& p, std::string& out, int& err) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    // ENOENT is told apart so a first run without the file is not logged as a failure.
    return err == ENOENT ? ReadState::Missing : ReadState::Failed;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return ReadState::Failed;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadState::Ok;
}

}  // namespace

std::expected<ExcludeRules, std::string> exclude_parse(std::string_view text) {
  auto doc = json_parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  ExcludeRules r;
  if (doc->is_object()) {
    for (auto& [key, value] : doc->items()) {
      std::vector<std::string>* slot = key == "names"   ? &r.names
                                       : key == "paths" ? &r.paths
                                       : key == "globs" ? &r.globs
                                                        : nullptr;
      // Unknown keys are ignored, and absent ones leave their list empty.
      if (!slot) continue;
      auto list = string_list(value, key);
      if (!list) return std::unexpected(list.error());
      *slot = std::move(*list);
    }
    return r;
  }
  // The same record written as a list of up to three lists: names, paths, globs.
  if (doc->is_array()) {
    // Example: [["tmp"], ["/data/old"]] fills names and paths and leaves globs empty; a fourth
    // list is refused.
    if (doc->size() > 3) return std::unexpected("more than three lists");
    std::vector<std::string>* slots[] = {&r.names, &r.paths, &r.globs};
    const char* keys[] = {"names", "paths", "globs"};
    for (size_t i = 0; i < doc->size(); ++i) {
      auto list = string_list((*doc)[i], keys[i]);
      if (!list) return std::unexpected(list.error());
      *slots[i] = std::move(*list);
    }
    return r;
  }
  return std::unexpected("not an object");
}

std::string exclude_to_json(const ExcludeRules& rules) {
  OrderedJson j = OrderedJson::object();
  j["names"] = rules.names;
  j["paths"] = rules.paths;
  j["globs"] = rules.globs;
  // Keys keep the order names, paths, globs; two-space indent, non-ASCII kept as is, and invalid
  // UTF-8 replaced instead of throwing.
  return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

ExcludeRules exclude_load(const std::filesystem::path& data_dir) {
  auto p = rules_file(data_dir);
  std::string text;
  int err = 0;
  switch (read_file(p, text, err)) {
    case ReadState::Missing:
      return {};
    case ReadState::Failed:
      log_line("exclude",
               "cannot read " + p.string() + ": " + os_error_text(err) + "; no exclusion rules apply");
      return {};
    case ReadState::Ok:
      break;
  }
  auto rules = exclude_parse(text);
  if (!rules) {
    log_line("exclude",
             p.string() + " is damaged (" + rules.error() + "); left as it is, no exclusion rules apply");
    return {};
  }
  return std::move(*rules);
}

std::expected<void, std::string> exclude_save(const std::filesystem::path& data_dir,
                                              const ExcludeRules& rules) {
  if (auto made = make_private_dirs(data_dir.string()); !made)
    return std::unexpected(std::move(made.error()));
  auto target = rules_file(data_dir);

  // Rules the user can no longer see are still the user's: keep a damaged file aside, never overwrite
  // it, nor an older damaged copy.
  std::string old;
  int err = 0;
  // Only a file that reads and then fails to parse is set aside; a missing or unreadable one is
  // simply replaced.
  if (read_file(target, old, err) == ReadState::Ok && !exclude_parse(old)) {
    std::string aside = target.string() + ".damaged";
    int moved = rename_noreplace(target.string(), aside);
    // rename_noreplace returns 0 or an errno; on EEXIST the next name is tried: .damaged, then
    // .damaged-2 and on up to .damaged-9999.
    for (int n = 2; moved == EEXIST && n < 10000; ++n) {
      aside = fmt::format("{}.damaged-{}", target.string(), n);
      moved = rename_noreplace(target.string(), aside);
    }
    // Any other failure, or running out of names, stops the save so the damaged file is not
    // overwritten.
    if (moved != 0) return std::unexpected(os_error_text(moved));
    log_line("exclude", "damaged " + target.string() + " kept as " + aside);
  }

  return write_file_atomic(target, exclude_to_json(rules));
}

const std::vector<std::pair<std::string, std::string>>& exclude_presets() {
  // The second text of each pair is already in the lower case that exclude_norm_name produces.
  static const std::vector<std::pair<std::string, std::string>> presets = {
      {"node_modules（JavaScript 套件）", "node_modules"},
      {".git（版本紀錄）", ".git"},
      {"$Recycle.Bin（垃圾桶）", "$recycle.bin"},
      {"Virtual Machines（虛擬機器映像）", "virtual machines"},
      {"VirtualBox VMs（虛擬機器映像）", "virtualbox vms"},
      {"System Volume Information（系統還原）", "system volume information"},
  };
  return presets;
}

std::string exclude_norm_name(std::string_view name) {
  return to_lower(trim_white(name));
}

std::string exclude_norm_path(std::string_view path) {
  std::string s = to_lower(trim_white(path));
  // "/" itself keeps its slash, as a drive root would.
  while (s.size() >= 2 && s.back() == '/') s.pop_back();
  return s;
}

ExcludeMatcher exclude_matcher_new(const ExcludeRules& rules) {
  ExcludeMatcher m;
  for (const auto& n : rules.names)
    if (auto v = exclude_norm_name(n); !v.empty()) m.names.insert(std::move(v));
  for (const auto& p : rules.paths)
    if (auto v = exclude_norm_path(p); !v.empty()) m.paths.insert(std::move(v));
  for (const auto& g : rules.globs)
    if (auto v = exclude_norm_path(g); !v.empty()) m.globs.push_back(code_points(v));
  return m;
}

// Greedy match with backtracking to the last star: on a mismatch the star takes one more character
// and matching resumes after it. Example "a*c" on "abbc": the star takes nothing, then "b", then
// "bb", and "c" meets "c". No recursion and no extra memory.
bool wildcard_match(std::u32string_view pat, std::u32string_view text) {
  size_t p = 0, t = 0, mark = 0;
  bool has_star = false;
  size_t star = 0;
  while (t < text.size()) {
    if (p < pat.size() && (pat[p] == U'?' || pat[p] == text[t])) {
      ++p, ++t;
    } else if (p < pat.size() && pat[p] == U'*') {
      has_star = true, star = p, mark = t, ++p;
    } else if (has_star) {
      p = star + 1, t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == U'*') ++p;
  return p == pat.size();
}

bool exclude_match(const ExcludeMatcher& m, std::string_view name, std::string_view path) {
  // The name is lower-cased but not trimmed; the rule side was trimmed when compiled.
  if (!m.names.empty() && m.names.contains(to_lower(lossy_utf8(name)))) return true;
  // The path is normalised and decoded only when path or glob rules exist.
  if (m.paths.empty() && m.globs.empty()) return false;
  std::string text = exclude_norm_path(path);
  if (!m.paths.empty() && m.paths.contains(text)) return true;
  if (m.globs.empty()) return false;
  std::u32string chars = code_points(text);
  for (const auto& g : m.globs)
    if (wildcard_match(g, chars)) return true;
  return false;
}

bool exclude_remove_path(ExcludeRules& rules, std::string_view name, std::string_view path) {
  // Same normalisation as the matcher, so every rule that would exclude this folder is found.
  std::string lname = to_lower(lossy_utf8(name));
  std::string npath = exclude_norm_path(path);
  std::u32string chars = code_points(npath);
  ExcludeRules before = rules;
  std::erase_if(rules.names, [&](const std::string& n) { return exclude_norm_name(n) == lname; });
  std::erase_if(rules.paths, [&](const std::string& p) { return exclude_norm_path(p) == npath; });
  // Any matching glob goes, even a broad one such as "*" that also covers other folders.
  std::erase_if(rules.globs, [&](const std::string& g) {
    return wildcard_match(code_points(exclude_norm_path(g)), chars);
  });
  // True when any rule was removed, found by comparing with the copy taken before.
  return rules != before;
}

}  // namespace kv
