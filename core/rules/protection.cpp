/*
 * Decides from the path text alone whether a path may be handled, and returns the reason text to
 * show when it may not. protected_paths gathers one list per kind from the mount table,
 * system_dirs and the program's own location. protection_reason then normalises the path and
 * checks it against those lists in a fixed order, so the first kind that matches picks the text.
 * Only the program-data case returns warn_only true; every other match blocks. The helpers compare
 * normalised strings, where the root is "" and a folder holds a path only at a '/' boundary.
 */
#include "core/rules/protection.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/base/text.h"
#include "core/rules/installed.h"
#include "core/scan/volumes.h"
#include "platform/process.h"
#include "platform/sysdirs.h"

namespace kv {

namespace {

// Each text below is returned by protection_reason for one kind of protected place; kRecycleText
// and kTrashText hold the same words.
constexpr std::string_view kTopText = "這是整顆磁碟的最上層，不能整個刪除。";
constexpr std::string_view kSviText = "這是 Windows 存放系統還原等資料的地方，不能刪除。";
constexpr std::string_view kRecycleText = "這是垃圾桶本身；要釋放空間請用「清空垃圾桶」。";
constexpr std::string_view kTrashText = "這是垃圾桶本身；要釋放空間請用「清空垃圾桶」。";
constexpr std::string_view kAvText = "這是防毒軟體自己保護的檔案，刪不掉，也不建議刪。";
constexpr std::string_view kSystemText = "這是系統資料夾，刪了電腦可能無法正常開機。";
constexpr std::string_view kProgramsText =
    "這裡是已安裝的程式。要移除程式，請到系統的軟體管理程式裡解除安裝。";
constexpr std::string_view kOwnText = "這是科維倫德（Korvelund）程式本身所在的資料夾。";
constexpr std::string_view kProfileText =
    "這是使用者帳戶的主資料夾，裡面有登入系統需要的設定，不能整個刪除。";
constexpr std::string_view kProgramDataText =
    "這裡存放各種程式的共用設定與資料，刪錯可能讓程式無法執行；確定不需要再刪。";

// A path is at or below dir when it equals dir or continues with '/' right after it, so "/usr"
// holds "/usr/bin" but not "/usrx". The empty dir is the normalised root and holds everything.
bool at_or_below(std::string_view p, std::string_view dir) {
  if (dir.empty()) return true;  // the root "/"
  return p.starts_with(dir) && (p.size() == dir.size() || p[dir.size()] == '/');
}

// Needs at least one character after the separator: "/home/u" is strictly below "/home", while
// "/home" itself is not.
bool strictly_below(std::string_view p, std::string_view dir) {
  return p.size() > dir.size() + 1 && p.starts_with(dir) && p[dir.size()] == '/';
}

bool any_at_or_below(std::string_view p, const std::vector<std::string>& dirs) {
  return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return at_or_below(p, d); });
}

// The freedesktop trash folders: ".Trash" and ".Trash-<uid>" at a mount's top, and $XDG_DATA_HOME/Trash.
bool is_trash_part(std::string_view part) {
  // Parts arrive lower-cased, so ".Trash-1000" is seen as ".trash-1000". A bare ".trash-" (size 7)
  // has no uid and is rejected, and any non-digit after the dash also fails.
  if (part == ".trash") return true;
  if (!part.starts_with(".trash-") || part.size() == 7) return false;
  return std::all_of(part.begin() + 7, part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// $XDG_DATA_HOME counts only when it is absolute. Otherwise the home folder's .local/share/Trash
// is used, and with no home the result is empty, which the caller reads as no home trash.
std::string home_trash() {
  const SystemDirs d = system_dirs();
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/')
    return protect_normalize(std::string(x) + "/Trash");
  if (d.home.empty()) return {};
  return protect_normalize(d.home + "/.local/share/Trash");
}

// The longest top that holds the path; "" (the root) when none does.
std::string_view mount_of(std::string_view p, const std::vector<std::string>& tops) {
  // Starts at the empty root, so the result is "" when no mount holds the path. The ">=" test lets
  // a later top of equal length replace an earlier one.
  std::string_view best;
  for (const std::string& t : tops)
    if (at_or_below(p, t) && t.size() >= best.size()) best = t;
  return best;
}

// lstat does not follow a final symlink, so a dangling link still counts as existing.
bool exists_on_disk(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string protect_normalize(std::string_view path) {
  std::string p = to_lower(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

ProtectionReason protection_block(std::string text) {
  return {std::move(text), false};
}

ProtectedPaths protected_paths() {
  ProtectedPaths out;
  const SystemDirs d = system_dirs();
  // The root goes in as "" because normalising "/" strips it to the empty string. Each mount point
  // follows.
  out.tops.push_back("");
  for (const MountEntry& m : current_mounts()) out.tops.push_back(protect_normalize(m.mount_point));
  for (const std::string& s : d.os) out.system.push_back(protect_normalize(s));
  for (const std::string& s : d.programs) out.programs.push_back(protect_normalize(s));
  // std::unique only drops adjacent repeats, so the sort must come first.
  std::sort(out.programs.begin(), out.programs.end());
  out.programs.erase(std::unique(out.programs.begin(), out.programs.end()), out.programs.end());
  out.profiles.push_back(protect_normalize(d.users));
  // A home outside /home (root's /root) protects itself only; its parent is never a profiles folder.
  if (!d.home.empty()) {
    const std::string home = protect_normalize(d.home);
    const std::string users = protect_normalize(d.users);
    // The home is dropped only when it sits exactly one level inside the users folder, as with
    // users "/home" and home "/home/u", because the profiles rule already covers it. "/root" is
    // not strictly below "/home", so it is kept.
    if (!(strictly_below(home, users) && home.find('/', users.size() + 1) == std::string::npos))
      out.homes.push_back(home);
  }
  out.temp.push_back(protect_normalize(d.temp));
  // The folder is the executable path cut at its last '/'. An executable directly in "/" leaves
  // "", which is turned back into "/" so normalising gives the root "". With no '/' nothing is
  // added.
  if (auto exe = own_executable()) {
    std::string dir = *exe;
    if (auto slash = dir.rfind('/'); slash != std::string::npos) {
      dir.resize(slash);
      out.own.push_back(protect_normalize(dir.empty() ? "/" : dir));
    }
  }
  return out;
}

bool is_av_folder(std::string_view path, const std::vector<std::string>& tops) {
  // The mount prefix is cut off: "/mnt/c/programdata/eset/x" with top "/mnt/c" leaves
  // "/programdata/eset/x", which lies inside a listed suffix.
  const std::string p = protect_normalize(normalise_path(path));
  std::string_view rest = std::string_view(p).substr(mount_of(p, tops).size());
  for (std::string_view s : kAvFolderSuffixes)
    if (rest == s || (rest.starts_with(s) && rest.size() > s.size() && rest[s.size()] == '/')) return true;
  return false;
}

bool is_av_folder(std::string_view path) {
  // Builds the same tops as protected_paths, with the root first, without reading the other system
  // lists.
  std::vector<std::string> tops{""};
  for (const MountEntry& m : current_mounts()) tops.push_back(protect_normalize(m.mount_point));
  return is_av_folder(path, tops);
}

std::optional<ProtectionReason> protection_reason(std::string_view path, const ProtectedPaths& lists) {
  // Textual only: "/usr/lib/../bin" is judged as /usr/bin, and the disk is never asked.
  const std::string resolved = normalise_path(path);
  const std::string p = protect_normalize(resolved);

  // The empty string is the root, and a path equal to any mount point is also a drive top.
  if (p.empty() || std::find(lists.tops.begin(), lists.tops.end(), p) != lists.tops.end())
    return protection_block(std::string(kTopText));
  // The special folder names match as whole components anywhere in the path. They are tested in
  // this order: system volume information, $recycle.bin, then the trash names.
  const auto parts = split_path_components(p, '/');
  for (std::string_view part : parts)
    if (part == "system volume information") return protection_block(std::string(kSviText));
  for (std::string_view part : parts)
    if (part == "$recycle.bin") return protection_block(std::string(kRecycleText));
  for (std::string_view part : parts)
    if (is_trash_part(part)) return protection_block(std::string(kTrashText));
  if (const std::string trash = home_trash(); !trash.empty() && at_or_below(p, trash))
    return protection_block(std::string(kTrashText));
  if (is_av_folder(p, lists.tops)) return protection_block(std::string(kAvText));

  // The OS folders, except an item inside one of their temp folders (/var/tmp/x), and except program
  // folders inside them (/usr/local), which get the programs text.
  const bool in_os_temp = std::any_of(lists.system.begin(), lists.system.end(), [&](const std::string& s) {
    const std::string temp = s + "/tmp/";
    return p.starts_with(temp) && p.size() > temp.size();
  });
  // Program folders nested in a system folder, such as /usr/local, skip the system text here and
  // get the programs text on the next check.
  if (!in_os_temp && any_at_or_below(p, lists.system) && !any_at_or_below(p, lists.programs))
    return protection_block(std::string(kSystemText));
  if (any_at_or_below(p, lists.programs)) return protection_block(std::string(kProgramsText));

  // Names on disk keep their case: the existence test is asked with the path as given.
  if (auto text = installed_reason(resolved, exists_on_disk)) return protection_block(std::move(*text));

  // After the installed-program test, the program's own folder is checked before profiles.
  if (any_at_or_below(p, lists.own)) return protection_block(std::string(kOwnText));
  // A profile match is the users folder itself or one component directly inside it, so "/home/u"
  // matches but "/home/u/docs" does not.
  for (const std::string& e : lists.profiles)
    if (p == e || (strictly_below(p, e) && p.find('/', e.size() + 1) == std::string::npos))
      return protection_block(std::string(kProfileText));
  // A home outside the users folder matches only as the exact path; items inside it are not
  // blocked here.
  if (std::find(lists.homes.begin(), lists.homes.end(), p) != lists.homes.end())
    return protection_block(std::string(kProfileText));
  // Program-data folders warn rather than block. Items strictly inside a temp folder pass with no
  // reason.
  if (any_at_or_below(p, lists.program_data) &&
      std::none_of(lists.temp.begin(), lists.temp.end(),
                   [&](const std::string& t) { return strictly_below(p, t); }))
    return ProtectionReason{std::string(kProgramDataText), true};
  // No list claimed the path, so it may be handled.
  return std::nullopt;
}

}  // namespace kv
