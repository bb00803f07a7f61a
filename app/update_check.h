// The update check: the manifest fetched from the update source, this platform's installer entry
// chosen, the version and installer address tested, and the offered update kept for the install.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kv::app {

struct UpdateInfo {
  std::string version;  // trimmed
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// The manifest's key for this build's installer, fixed when the program is built.
std::string_view update_platform_key();

// {"version","notes","pubDate","url","signature"}
std::string update_info_json(const UpdateInfo& u);
std::string update_info_opt_json(const std::optional<UpdateInfo>& u);

// None when the manifest has no entry for this platform; errors are "更新資訊的格式不對（…）".
std::expected<std::optional<UpdateInfo>, std::string> parse_manifest(std::string_view body);
// None when nothing newer is offered.
std::expected<std::optional<UpdateInfo>, std::string> fetch_update_info(std::string_view source,
                                                                        std::string_view current);

// The process-wide offered update, between a check and the installation.
std::optional<UpdateInfo> pending_update_get();
void pending_update_set(std::optional<UpdateInfo> u);

}  // namespace kv::app
