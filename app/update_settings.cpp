/*
 * Reads, merges and writes the update settings. The stored record is parsed strictly: invalid
 * JSON, a non-object, or a known key of the wrong type makes the whole file count as absent, while
 * missing keys keep the struct defaults. load_update_settings falls back to the trimmed default
 * address beside the executable whenever the stored source is blank. save_update_settings writes
 * the four-line text atomically after ensuring the data folder exists. settings_to_store decides
 * what source goes back into the file when the switch changes.
 */
#include "app/update_settings.h"

#include <system_error>

#include "app/datadir.h"
#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "platform/process.h"
#include "platform/readfile.h"

namespace kv::app {

std::filesystem::path update_settings_path() {
  return std::filesystem::path(active_data_dir()) / "update.json";
}

std::optional<UpdateSettings> read_update_settings_file(const std::filesystem::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) return std::nullopt;
  auto v = json_parse_strict(*bytes);
  if (!v || !v->is_object()) return std::nullopt;
  UpdateSettings s;
  // Unknown keys are ignored. An absent "source" or "enabled" leaves an empty source or true.
  if (auto it = v->find("source"); it != v->end()) {
    if (!it->is_string()) return std::nullopt;
    s.source = it->get<std::string>();
  }
  if (auto it = v->find("enabled"); it != v->end()) {
    if (!it->is_boolean()) return std::nullopt;
    s.enabled = it->get<bool>();
  }
  return s;
}

std::string default_update_source(const std::filesystem::path& folder) {
  auto bytes = read_file_bytes(folder / "update-source.txt");
  // Text that is not valid UTF-8 yields no address rather than a partial one.
  if (!bytes || !is_valid_utf8(*bytes)) return {};
  return std::string(trim_white_space(*bytes));
}

UpdateSettings load_update_settings(const std::filesystem::path& file,
                                    const std::filesystem::path& exe_folder) {
  // An unusable file behaves exactly like a missing one, so checking stays enabled by default.
  UpdateSettings s = read_update_settings_file(file).value_or(UpdateSettings{});
  if (!trim_white_space(s.source).empty()) return s;
  // An empty exe_folder (the executable's path was not found) gives no address. Joining it would
  // read "update-source.txt" relative to the working folder.
  s.source = exe_folder.empty() ? std::string() : default_update_source(exe_folder);
  return s;
}

UpdateSettings load_update_settings() {
  std::filesystem::path exe_folder;
  if (auto exe = own_executable()) exe_folder = std::filesystem::path(*exe).parent_path();
  return load_update_settings(update_settings_path(), exe_folder);
}

std::string update_settings_text(const UpdateSettings& s) {
  std::string out = "{\n  \"source\": ";
  // json_write_string escapes the source, so quotes or control characters in it keep the file
  // parseable.
  json_write_string(out, s.source);
  out += ",\n  \"enabled\": ";
  out += s.enabled ? "true" : "false";
  out += "\n}";
  return out;
}

std::expected<void, std::string> save_update_settings(const UpdateSettings& s) {
  auto dir = ensure_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return write_file_atomic(update_settings_path(), update_settings_text(s));
}

std::string update_settings_view_json(const UpdateSettings& s) {
  JsonObjectWriter w;
  // "available" is false for a blank source, such as "  ", even though the raw source is still
  // sent.
  json_entry_bool(w, "available", !trim_white_space(s.source).empty());
  json_entry_bool(w, "enabled", s.enabled);
  w.key("source");
  json_write_string(w.out, s.source);
  return std::move(w).finish();
}

UpdateSettings settings_to_store(const std::optional<UpdateSettings>& stored, const UpdateSettings& effective,
                                 bool enabled) {
  UpdateSettings out;
  out.enabled = enabled;
  // Example: a stored source of "  " is non-empty, so the effective default address replaces it. A
  // missing file or an empty stored source leaves out.source empty, so the default is never
  // written.
  if (stored && !stored->source.empty()) out.source = effective.source;
  return out;
}

}  // namespace kv::app
