/*
 * Judges from path names alone whether a location belongs to an installed program or to a Python
 * site-packages folder. install_flags_of_path lower-cases the path, splits it on both slash kinds
 * and feeds each component, with its parent and grandparent, to install_flags_step, OR-ing the
 * flags. An absolute path below a system OS or program folder adds the program flag.
 * installed_reason applies this to the path up to its first node_modules folder and, when that is
 * not a program, asks the caller's exists callback whether the folder above looks like the user's
 * own project.
 */
#include "core/rules/installed.h"

#include <array>
#include <vector>

#include "core/base/text.h"
#include "platform/sysdirs.h"

namespace kv {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "publisher.name-1.2.3": a dot after the first character, a hyphen after it, and some piece after
// that hyphen starting with a digit.
bool versioned_extension(std::string_view n) {
  // A dot at position 0 is rejected. Example: "pub.ext-1.2" leaves "ext-1.2", then "1.2" starts
  // with a digit, so true. For "pub.my-ext-2.0" the loop skips "ext-2.0" and finds "2.0". For
  // "pub.ext-beta" no piece after a hyphen starts with a digit, so false.
  size_t dot = n.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view rest = n.substr(dot + 1);
  size_t hyphen = rest.find('-');
  if (hyphen == std::string_view::npos) return false;
  std::string_view after = rest.substr(hyphen + 1);
  while (true) {
    if (!after.empty() && is_digit(after.front())) return true;
    size_t next = after.find('-');
    if (next == std::string_view::npos) return false;
    after = after.substr(next + 1);
  }
}

// Empty pieces are dropped, so "a//b\" gives "a" and "b"; the pass at i == size flushes the last
// piece.
std::vector<std::string_view> split_both(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/' || s[i] == '\\') {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

uint8_t install_flags_step(std::string_view g, std::string_view p, std::string_view n) {
  // Checked for every component: any name beginning "program files" sets the program flag at any
  // depth.
  if (n.starts_with("program files")) return INSTALL_PROGRAM;
  if (g == "appdata" && p == "local" && n == "programs") return INSTALL_PROGRAM;
  if (g == "appdata" && p == "roaming" && n == "npm") return INSTALL_PROGRAM;
  if (p == "resources" && n == "app") return INSTALL_PROGRAM;
  if (n == "extensions" &&
      (p.starts_with(".vscode") || p == ".kiro" || p == ".cursor" || p == ".windsurf" || p == ".antigravity"))
    return INSTALL_PROGRAM;
  if (p == "extensions" && versioned_extension(n)) return INSTALL_PROGRAM;
  if (n == "nodejs") return INSTALL_PROGRAM;
  if (p == ".cache" && n == "codex-runtimes") return INSTALL_PROGRAM;
  if (p == "editor" && n == "data") return INSTALL_PROGRAM;
  // A version folder under nvm, such as "v18": a 'v' followed by a digit.
  if (p == "nvm" && n.size() >= 2 && n[0] == 'v' && is_digit(n[1])) return INSTALL_PROGRAM;
  if (n == "site-packages") return INSTALL_SITE_PACKAGES;
  return 0;
}

bool in_system_folder(std::string_view path) {
  static const SystemDirs dirs = system_dirs();  // the OS and program lists never change
  auto below = [&](const std::string& dir) {
    // The '/' boundary check makes "/usr" cover "/usr/lib" but not "/usrdata".
    return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
  };
  for (const std::string& d : dirs.os)
    if (below(d)) return true;
  for (const std::string& d : dirs.programs)
    if (below(d)) return true;
  return false;
}

uint8_t install_flags_of_path(std::string_view path) {
  const std::string lower = to_lower(path);
  const auto parts = split_both(lower);
  uint8_t flags = 0;
  for (size_t i = 0; i < parts.size(); ++i)
    flags |= install_flags_step(i >= 2 ? parts[i - 2] : std::string_view(),
                                i >= 1 ? parts[i - 1] : std::string_view(), parts[i]);
  // Only absolute paths get the system-folder test, and the path is compared as given, not
  // lower-cased.
  if (!path.empty() && path.front() == '/' && in_system_folder(path)) flags |= INSTALL_PROGRAM;
  return flags;
}

std::optional<std::string> installed_reason(std::string_view path,
                                            const std::function<bool(const std::string&)>& exists) {
  // Split on '/' with empty pieces kept, so the joins below give back the same path; a '\' is a name
  // character here.
  std::vector<std::string_view> pieces;
  // Example: "a/node_modules/b" gives "a", "node_modules", "b"; a leading slash gives an empty
  // first piece, so "/x" rejoins as "/x".
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    pieces.push_back(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  size_t at = pieces.size();
  for (size_t i = 0; i < pieces.size(); ++i)
    if (ascii_iequal(pieces[i], "node_modules")) {
      at = i;
      break;
    }
  // No node_modules component at all: no text.
  if (at == pieces.size()) return std::nullopt;
  std::string project;
  for (size_t i = 0; i < at; ++i) {
    if (i) project += '/';
    project += pieces[i];
  }
  // Only the path through the first node_modules is judged. For example, a global tool folder such
  // as ".../appdata/roaming/npm/node_modules" gets the program flag and the installed text.
  const std::string module = project + "/" + std::string(pieces[at]);
  if (install_flags_of_path(module) != 0) return std::string(kInstalledText);
  static constexpr std::array<std::string_view, 7> kLocks{
      "package-lock.json", "pnpm-lock.yaml",      "yarn.lock", "bun.lockb",
      "bun.lock",          "npm-shrinkwrap.json", ".git"};
  // package.json plus any lock file or .git marks the user's own project. A folder without
  // package.json, or with one but no lock, gets the not-a-project text.
  if (exists(project + "/package.json")) {
    for (std::string_view lock : kLocks)
      if (exists(project + "/" + std::string(lock))) return std::nullopt;
  }
  return std::string(kNotAProjectText);
}

}  // namespace kv
