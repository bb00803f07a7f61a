// Which paths must never be deleted, moved or compressed: the top of a drive, system and program folders,
// antivirus folders, the user's home folder, the program's own folder, and installed programs' files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct ProtectionReason {
  std::string text;
  bool warn_only = false;  // true only for the shared program-data folder
  bool operator==(const ProtectionReason&) const = default;
};

// Normalised paths (`protect_normalize`) of this machine, one list per kind.
struct ProtectedPaths {
  std::vector<std::string> tops;          // "/" and every mount point
  std::vector<std::string> system;        // the OS folders
  std::vector<std::string> programs;      // sorted, no repeats
  std::vector<std::string> program_data;  // none on Linux; a warning only
  std::vector<std::string> profiles;      // /home: itself and each folder directly in it
  std::vector<std::string> homes;         // $HOME outside the profiles folder: itself only
  std::vector<std::string> own;           // the folder of the running program
  std::vector<std::string> temp;          // the temporary folders
};

// Full lower case, every trailing '/' removed ("/" becomes "").
std::string protect_normalize(std::string_view path);
// Built afresh from the environment, the mount table and the program's location at every call.
ProtectedPaths protected_paths();
// Nothing when the path may be handled. "." and ".." parts are resolved first, textually.
std::optional<ProtectionReason> protection_reason(std::string_view path, const ProtectedPaths& lists);
// The path below its mount point is one of the antivirus programs' folders (or lies inside one).
bool is_av_folder(std::string_view path, const std::vector<std::string>& tops);
bool is_av_folder(std::string_view path);
ProtectionReason protection_block(std::string text);

// The antivirus folders as paths below a mount point, lower case.
inline constexpr std::string_view kAvFolderSuffixes[] = {
    "/programdata/sentinel",      "/programdata/kaspersky lab",  "/programdata/microsoft/windows defender",
    "/program files/sentinelone", "/programdata/avast software", "/programdata/eset"};

}  // namespace kv
