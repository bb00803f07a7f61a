/*
 * Scans the numeric entries of /proc to find which other processes use a file identity (device and
 * inode) and to name the programs now running. lock_holders turns a path into that identity and
 * passes it to lock_holders_of, which checks each process with holds and collects the distinct
 * comm names. held_file_ids instead gathers the identity of every folder, descriptor target and
 * mapped file that all other processes use, and returns them sorted and free of duplicates. A
 * /proc entry that cannot be read, because of permissions or because the process ended, counts as
 * not holding anything.
 */
#include "platform/procs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "platform/fs.h"

namespace kv {

namespace {

// Beyond this many holding processes, lock_holders_of answers empty.
constexpr size_t kMaxHolders = 16;

// Only all-digit names are processes, so entries such as "self" or "sys" are skipped; the result
// is empty when /proc cannot be opened.
std::vector<std::string> process_ids() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (!n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// The first line of comm, or empty when the process is gone or the file cannot be read.
std::string comm_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// stat follows the /proc magic link to its target; the test fails when the link cannot be
// resolved.
bool same_file(const std::string& link, uint64_t dev, uint64_t ino) {
  struct stat st {};
  return ::stat(link.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// A line of /proc/PID/maps: "addr perms offset MAJ:MIN inode path".
bool maps_file(const std::string& pid, uint64_t dev, uint64_t ino) {
  std::ifstream in("/proc/" + pid + "/maps");
  std::string line;
  // maps gives the device as hex major:minor, so the wanted device is split the same way for the
  // comparison.
  const unsigned want_major = major(dev), want_minor = minor(dev);
  while (std::getline(in, line)) {
    unsigned maj = 0, min = 0;
    unsigned long long inode = 0;
    // The three %*s skip the address, permissions and offset; a line without a device and inode
    // field is ignored.
    if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &maj, &min, &inode) != 3) continue;
    if (inode == ino && maj == want_major && min == want_minor) return true;
  }
  return false;
}

// The checks run from cheapest to dearest (cwd, root, each descriptor, then maps) and stop at the
// first match.
bool holds(const std::string& pid, uint64_t dev, uint64_t ino) {
  const std::string base = "/proc/" + pid;
  if (same_file(base + "/cwd", dev, ino) || same_file(base + "/root", dev, ino)) return true;
  std::string fd_dir = base + "/fd";
  if (DIR* d = ::opendir(fd_dir.c_str())) {
    bool found = false;
    while (struct dirent* e = ::readdir(d)) {
      // Skips "." and "..".
      if (e->d_name[0] == '.') continue;
      if (same_file(fd_dir + "/" + e->d_name, dev, ino)) {
        found = true;
        break;
      }
    }
    ::closedir(d);
    if (found) return true;
  }
  return maps_file(pid, dev, ino);
}

}  // namespace

// Every holding process counts toward the limit, even when several share one comm name: 17 holders
// named "cat" still give an empty answer.
std::vector<std::string> lock_holders_of(uint64_t dev, uint64_t ino) {
  std::vector<std::string> names;
  size_t processes = 0;
  const std::string self = std::to_string(::getpid());
  for (const std::string& pid : process_ids()) {
    if (pid == self || !holds(pid, dev, ino)) continue;
    // As the 16-record answer of the system it stands for: more holders name nobody.
    if (++processes > kMaxHolders) return {};
    std::string name = comm_of(pid);
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// Each link is resolved with stat, and each maps device is rebuilt with makedev from its hex
// major:minor, so every id is comparable with mix_file_id of a stat result.
std::vector<uint64_t> held_file_ids() {
  std::vector<uint64_t> out;
  const std::string self = std::to_string(::getpid());
  auto add = [&out](const std::string& link) {
    struct stat st {};
    if (::stat(link.c_str(), &st) == 0) out.push_back(mix_file_id(st.st_dev, st.st_ino));
  };
  for (const std::string& pid : process_ids()) {
    if (pid == self) continue;
    const std::string base = "/proc/" + pid;
    add(base + "/cwd");
    add(base + "/root");
    const std::string fd_dir = base + "/fd";
    if (DIR* d = ::opendir(fd_dir.c_str())) {
      while (struct dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') add(fd_dir + "/" + e->d_name);
      ::closedir(d);
    }
    std::ifstream in(base + "/maps");
    std::string line;
    while (std::getline(in, line)) {
      unsigned maj = 0, min = 0;
      unsigned long long inode = 0;
      // A zero inode marks an anonymous mapping, which is skipped.
      if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &maj, &min, &inode) == 3 && inode != 0)
        out.push_back(mix_file_id(makedev(maj, min), inode));
    }
  }
  // Sorting and then unique removes identities held by several processes, and leaves the list
  // ordered for searching.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> lock_holders(const std::string& path) {
  struct stat st {};
  // lstat judges a symbolic link by itself, not by its target; a missing path gives an empty list.
  if (::lstat(path.c_str(), &st) != 0) return {};
  return lock_holders_of(st.st_dev, st.st_ino);
}

std::vector<std::string> running_process_names() {
  std::vector<std::string> out;
  for (const std::string& pid : process_ids()) {
    char target[4096];
    // readlink does not add a terminator, so only the n bytes it reports are used.
    ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
    std::string name;
    if (n > 0) {
      std::string_view t(target, static_cast<size_t>(n));
      // The kernel appends " (deleted)" (10 characters) when the executable was replaced or
      // removed; it is stripped before the base name is taken.
      if (t.ends_with(" (deleted)")) t.remove_suffix(10);
      size_t slash = t.rfind('/');
      name = std::string(slash == std::string_view::npos ? t : t.substr(slash + 1));
    } else {
      // Falls back to comm when exe cannot be read, for example for another user's process or a
      // kernel thread.
      name = comm_of(pid);
    }
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace kv
