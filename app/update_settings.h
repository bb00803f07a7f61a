// The update settings: "update.json" in the data folder (manifest address and the check switch) and
// the default address from "update-source.txt" beside the executable.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kv::app {

struct UpdateSettings {
  std::string source;  // empty: the default address applies
  bool enabled = true;
};

std::filesystem::path update_settings_path();
// The stored record, or none when the file is missing or unusable.
std::optional<UpdateSettings> read_update_settings_file(const std::filesystem::path& file);
// The trimmed text of "update-source.txt" in `folder`; empty when missing, unreadable or not UTF-8.
std::string default_update_source(const std::filesystem::path& folder);
// The effective settings: the stored source when it is not blank, else the default address.
UpdateSettings load_update_settings(const std::filesystem::path& file,
                                    const std::filesystem::path& exe_folder);
UpdateSettings load_update_settings();
// The four-line file form, no final line feed.
std::string update_settings_text(const UpdateSettings& s);
// Creates the data folder and replaces the file whole; the error is the system's text alone.
std::expected<void, std::string> save_update_settings(const UpdateSettings& s);

// {"available","enabled","source"}
std::string update_settings_view_json(const UpdateSettings& s);
// The source set_update_enabled writes: a stored non-empty source is kept (a blank one becomes the
// effective address); without one the default address is never copied into the file.
UpdateSettings settings_to_store(const std::optional<UpdateSettings>& stored, const UpdateSettings& effective,
                                 bool enabled);

}  // namespace kv::app
