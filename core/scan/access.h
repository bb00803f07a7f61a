// Whether a folder can be scanned at all, asked of a probe thread under a deadline, with a plain
// sentence for the user for every way it can fail; and a file's identity by name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/errors.h"
#include "platform/mounts.h"
#include "platform/volume.h"

namespace kv {

// A network mount's server and the folder it shares: "//nas/photos" gives (nas, photos),
// "nas:/export/photos" gives (nas, /export/photos).
struct ShareParts {
  std::string server;
  std::string share;
};

// Parts of a network mount's source text; none for sources that name no server.
std::optional<ShareParts> share_parts_of_source(std::string_view source);

// True when the path lies on a network file system (our counterpart of a share path).
bool is_unc_path(std::string_view path, const std::vector<MountEntry>& mounts);
bool is_unc_path(std::string_view path);
// The share parts of the network mount holding the path; none for a local path.
std::optional<ShareParts> unc_parts(std::string_view path, const std::vector<MountEntry>& mounts);
std::optional<ShareParts> unc_parts(std::string_view path);

std::string access_timeout_message(std::string_view path, uint64_t seconds,
                                   const std::vector<MountEntry>& mounts);
std::string access_timeout_message(std::string_view path, uint64_t seconds);
std::string access_error_message(std::string_view path, const OsError& error,
                                 const std::vector<MountEntry>& mounts);
std::string access_error_message(std::string_view path, const OsError& error);
// The same keyed by the nearest Windows error code (0: none), with the error's text and its own errno
// for the last row.
std::string access_message_for_code(std::string_view path, int windows_code, std::string_view error_text,
                                    const std::vector<MountEntry>& mounts, int os_code = 0);
std::string not_a_folder_message(std::string_view path);

// None when the folder can be listed, else the message for the user. Waits at most the deadline; a
// probe that hangs is left to end on its own, and while it hangs, later checks of the same volume answer
// the time-out message at once rather than starting more threads.
std::optional<std::string> check_folder(const std::string& path, uint64_t seconds, uint32_t nanos);

// The deadline a scan start gives check_folder: longer for network folders.
std::chrono::seconds folder_check_deadline(std::string_view path, bool simulate_network);

// What the probe thread found.
struct IsFolder {};
struct NotFolder {};
using FolderProbeOutcome = std::variant<IsFolder, NotFolder, OsError>;
FolderProbeOutcome probe_folder(const std::string& path);

// Test seam: replaces probe_folder inside check_folder's probe thread; empty restores it.
void set_folder_probe_for_tests(std::function<FolderProbeOutcome(const std::string&)> probe);
// Volumes with a probe thread still running.
size_t folder_probes_in_flight();

}  // namespace kv
