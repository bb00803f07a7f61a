/*
 * Keeps the user's AI choice and the provider API keys. The choice lives in one process-wide slot
 * that the first current_ai_prefs or ai_prefs_set call fills from ai-settings.json in the data
 * folder. Later calls use that copy, and ai_prefs_set replaces it and rewrites the whole file.
 * Keys are never kept in memory: ai_store_key loads the sealed key file, changes one entry and
 * saves it again under g_keys_lock, wiping the plain JSON text after sealing or unsealing.
 * Providers map to their stored and shown names by using the enum value as an index.
 */
#include "core/ai/prefs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "platform/errors.h"
#include "platform/protect.h"

namespace kv {

namespace {

// Indexed by Provider's value, like kProviderNames, so the order follows the enum: ClaudeCode,
// Codex, Gemini, Claude.
constexpr std::array<std::string_view, 4> kDisplayNames = {"Claude Code", "Codex", "Gemini", "Claude"};

// The cached choice: value stays empty until filled() first runs, and lock guards both reading and
// replacing it.
struct PrefsSlot {
  std::mutex lock;
  std::optional<AiPrefs> value;
};
PrefsSlot g_prefs;

// load-change-save of the key file: two ai_set_key calls at once must not lose a key.
std::mutex g_keys_lock;

// The whole file as bytes; nullopt when it cannot be opened or a read error occurs, so a missing
// file and an unreadable one look alike to callers.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string parent_of(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// Errors are ignored here; a folder that could not be made shows up as the following write's
// failure.
void make_parents(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(parent_of(path), ec);
}

// Filled once under the slot's lock; the caller holds it.
AiPrefs& filled(const std::string& data_dir) {
  // Only the first call reads from disk; a later call with a different data_dir still gets the
  // first folder's choice.
  if (!g_prefs.value) g_prefs.value = ai_prefs_load(data_dir);
  return *g_prefs.value;
}

// Rejects C0 controls and DEL only; bytes from 0x80 up pass, so non-ASCII UTF-8 text is allowed.
bool has_control_char(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

// Indexes the array directly, so p must be one of the four declared values.
std::string_view provider_name(Provider p) {
  return kProviderNames[static_cast<size_t>(p)];
}

std::string_view provider_display_name(Provider p) {
  return kDisplayNames[static_cast<size_t>(p)];
}

// Linear search over the stored names, where a match's position is the enum value: "gemini" at
// index 2 gives Provider::Gemini. Case and blanks must match exactly.
std::optional<Provider> parse_provider(std::string_view name) {
  size_t i = 0;
  for (std::string_view n : kProviderNames) {
    if (n == name) return static_cast<Provider>(i);
    ++i;
  }
  return std::nullopt;
}

// These two run as local command-line tools; only the other two take API keys, which key_for and
// ai_store_key rely on.
bool provider_is_cli(Provider p) {
  return p == Provider::ClaudeCode || p == Provider::Codex;
}

void ai_provider_entry_json(JsonObjectWriter& w, std::string_view key, std::optional<Provider> p) {
  w.key(key);
  if (p)
    json_write_string(w.out, provider_name(*p));
  else
    w.out += "null";
}

std::string ai_settings_path(const std::string& data_dir) {
  return data_dir + "/ai-settings.json";
}

std::string ai_keys_path(const std::string& data_dir) {
  return data_dir + "/ai-keys.bin";
}

std::string ai_prefs_text(const AiPrefs& prefs) {
  // Built by hand in the exact form ai_prefs_parse reads: disabled with no provider gives
  // {"enabled":false,"provider":null}.
  std::string out = prefs.enabled ? R"({"enabled":true,"provider":)" : R"({"enabled":false,"provider":)";
  if (prefs.provider)
    json_write_string(out, provider_name(*prefs.provider));
  else
    out += "null";
  out += '}';
  return out;
}

// Any flaw gives the default (disabled, no provider) rather than a partial result: bad JSON, a
// duplicate key, a missing or non-boolean "enabled", or a provider that is not a string or not a
// known name. A missing or null "provider" is allowed and leaves it empty.
AiPrefs ai_prefs_parse(std::string_view text) {
  auto v = json_parse_strict(text);
  if (!v || !v->is_object()) return {};
  auto enabled = v->find("enabled");
  if (enabled == v->end() || !enabled->is_boolean()) return {};
  AiPrefs prefs{enabled->get<bool>(), std::nullopt};
  if (auto p = v->find("provider"); p != v->end() && !p->is_null()) {
    if (!p->is_string()) return {};
    prefs.provider = parse_provider(p->get_ref<const std::string&>());
    if (!prefs.provider) return {};
  }
  return prefs;
}

// A missing or unreadable file gives the default choice.
AiPrefs ai_prefs_load(const std::string& data_dir) {
  auto text = read_file(ai_settings_path(data_dir));
  return text ? ai_prefs_parse(*text) : AiPrefs{};
}

AiPrefs current_ai_prefs(const std::string& data_dir) {
  std::lock_guard<std::mutex> g(g_prefs.lock);
  return filled(data_dir);
}

// Holding the slot lock across the write keeps two concurrent calls from leaving memory and file
// holding different choices; the last one wins both.
std::expected<void, std::string> ai_prefs_set(const AiPrefs& prefs, const std::string& data_dir) {
  std::lock_guard<std::mutex> g(g_prefs.lock);
  filled(data_dir) = prefs;
  std::string path = ai_settings_path(data_dir);
  make_parents(path);
  auto written = write_file_atomic(path, ai_prefs_text(prefs));
  if (!written) return std::unexpected("無法儲存設定：" + written.error());
  return {};
}

// The CLI providers map to no key field and give nullopt, as does a stored empty string.
std::optional<std::string> key_for(const Keys& keys, Provider p) {
  const std::optional<std::string>* k = p == Provider::Gemini   ? &keys.gemini
                                        : p == Provider::Claude ? &keys.claude
                                                                : nullptr;
  if (!k || !*k || (*k)->empty()) return std::nullopt;
  return **k;
}

// A missing key is written as null, so only a Gemini key gives {"gemini":"...","claude":null}.
std::string ai_keys_plain(const Keys& keys) {
  std::string out = R"({"gemini":)";
  auto put = [&](const std::optional<std::string>& k) {
    if (k)
      json_write_string(out, *k);
    else
      out += "null";
  };
  put(keys.gemini);
  out += R"(,"claude":)";
  put(keys.claude);
  out += '}';
  return out;
}

// Missing or null entries stay empty and unknown members are ignored; a present entry that is not
// a string discards both keys.
Keys ai_keys_parse(std::string_view plain) {
  auto v = json_parse_strict(plain);
  if (!v || !v->is_object()) return {};
  Keys keys;
  for (auto [name, slot] : {std::pair{"gemini", &keys.gemini}, std::pair{"claude", &keys.claude}}) {
    auto it = v->find(name);
    if (it == v->end() || it->is_null()) continue;
    if (!it->is_string()) return {};
    *slot = it->get<std::string>();
  }
  return keys;
}

// An unreadable file, failed unsealing and bad JSON all give empty Keys, so a damaged file acts as
// no keys and the next ai_store_key overwrites it.
Keys ai_keys_load(const std::string& path) {
  auto blob = read_file(path);
  if (!blob) return {};
  auto plain = unprotect_data(*blob);
  if (!plain) return {};
  Keys keys = ai_keys_parse(*plain);
  // Wipes the unsealed text once parsed so the plain key material does not remain in that buffer.
  std::fill(plain->begin(), plain->end(), '\0');
  return keys;
}

std::expected<void, std::string> ai_keys_save(const Keys& keys, const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(parent_of(path), ec);
  // Unlike make_parents, a folder failure here stops the save with the system's error text.
  if (ec) return std::unexpected(os_error_text(ec.value()));
  std::string plain = ai_keys_plain(keys);
  auto blob = protect_data(plain);
  // Wiped right after sealing, before any error return.
  std::fill(plain.begin(), plain.end(), '\0');
  if (!blob) return std::unexpected(blob.error());
  // write_file_atomic_errno sets mode 0644 before calling fill, so this fchmod narrows the key
  // file to owner-only 0600 before any bytes are written.
  return write_file_atomic(
      path, [&](int fd) { return ::fchmod(fd, 0600) == 0 && write_all_fd(fd, blob->data(), blob->size()); });
}

std::expected<void, std::string> ai_store_key(Provider p, std::string_view key, const std::string& path) {
  // CLI providers take no key and are refused before the key file is touched.
  if (provider_is_cli(p)) return std::unexpected("這個來源不用金鑰");
  std::string_view trimmed = trim_white_space(key);
  // A line break would end the curl configuration line that carries the key and start a new option.
  if (has_control_char(trimmed)) return std::unexpected("金鑰裡有不能用的字元");
  // The lock spans load, change and save so two concurrent stores each keep the other's key.
  std::lock_guard<std::mutex> g(g_keys_lock);
  Keys keys = ai_keys_load(path);
  std::optional<std::string> value;
  // A key that is empty after trimming clears the stored entry instead of saving an empty string.
  if (!trimmed.empty()) value = std::string(trimmed);
  (p == Provider::Gemini ? keys.gemini : keys.claude) = value;
  auto saved = ai_keys_save(keys, path);
  if (!saved) return std::unexpected("無法儲存金鑰：" + saved.error());
  return {};
}

}  // namespace kv
