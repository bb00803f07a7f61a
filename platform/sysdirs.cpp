/*
 * Builds the fixed lists of system and program folders, and takes the home and temporary folders
 * from the environment. Only absolute values are used, with trailing slashes trimmed.
 */
#include "platform/sysdirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace kv {

namespace {

std::string trimmed(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return trimmed(v);
}

}  // namespace

SystemDirs system_dirs() {
  SystemDirs d;
  d.os = {"/bin",  "/boot", "/dev",  "/etc", "/lib", "/lib32", "/lib64", "/libx32",
          "/proc", "/run",  "/sbin", "/srv", "/sys", "/usr",   "/var"};
  d.programs = {"/opt", "/usr/local", "/snap", "/var/lib/flatpak"};
  if (auto home = absolute_env("HOME"); home && *home != "/") d.home = *home;
  d.temp = absolute_env("TMPDIR").value_or("/tmp");
  return d;
}

std::optional<std::string> private_tmpdir() {
  auto dir = absolute_env("TMPDIR");
  // "/" is refused.
  if (!dir || *dir == "/") return std::nullopt;
  struct stat st {};
  // lstat makes a link fail. Group and other read bits are allowed; only their write bits
  // disqualify the folder.
  if (::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
  return dir;
}

}  // namespace kv
