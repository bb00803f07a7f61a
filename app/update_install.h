// Installing the offered update on Linux: the file under this platform's key is the new program
// itself, signed whole. It is downloaded into a private attempt folder with progress events, its
// signature checked against the built-in key and bound to the offered version, then handed to a copy
// of this program in update-helper mode, and the application exits.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/update_check.h"

namespace kv::app {

struct AppHandle;

// A new 0700 folder "{pid}-{ns}-{attempt}" in `base` (made 0700 when missing).
std::expected<std::filesystem::path, std::string> make_download_dir(const std::filesystem::path& base);

// The installer's path, or the task message ("{} 不比目前的 {} 新，不會安裝", curl's and the signature
// check's texts). A signature that does not name "version:{offered}" in its trusted comment does not
// count: a signed older release offered as newer would otherwise install.
std::expected<std::filesystem::path, std::string> download_and_verify_installer(
    const UpdateInfo& update, std::string_view current, std::string_view public_key,
    const std::filesystem::path& base, const std::function<void(uint64_t)>& progress);

std::vector<std::string> helper_command_args(const std::string& installer, const std::string& target,
                                             const std::vector<std::string>& passed);

// The reply of update_install: nothing once handed over and the exit requested, else the message.
std::expected<void, std::string> update_install(const AppHandle& app);

}  // namespace kv::app
