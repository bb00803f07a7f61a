/*
 * Reads the update manifest: an object with version, optional notes and pub_date, and a platforms
 * map. It picks the entry keyed by this build's platform key. read_manifest_json follows the
 * object nesting while parsing to reject repeated known keys, and parse_manifest checks the types
 * of every entry. fetch_update_info adds the download, the newer-version test and the address
 * check. The offered update waits in a process-wide slot behind a mutex.
 */
#include "app/update_check.h"

#include <mutex>
#include <set>
#include <vector>

#include "app/update_curl.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/version/version.h"

namespace kv::app {

namespace {

std::string format_error(std::string_view why) {
  return "更新資訊的格式不對（" + std::string(why) + "）";
}

// Where an object stands in the manifest; only the manifest's own keys and an entry's keys may not
// repeat (unknown keys may, and a repeated platform key means its later entry).
enum class Level { Root, Platforms, Entry, Other };

// One open object or array: its level, the guarded keys met so far, and the latest key, which
// tells a child object where it sits.
struct Frame {
  Level level;
  std::set<std::string> seen;
  std::string last_key;
};

bool guarded(Level level, const std::string& key) {
  if (level == Level::Root)
    return key == "version" || key == "notes" || key == "pub_date" || key == "platforms";
  if (level == Level::Entry) return key == "url" || key == "signature";
  return false;
}

std::expected<Json, std::string> read_manifest_json(std::string_view body) {
  // The reader would skip a byte order mark; the manifest must not have one.
  if (body.starts_with("\xEF\xBB\xBF")) return std::unexpected("a byte order mark before the value");
  std::vector<Frame> stack;
  std::string duplicate;
  auto check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: {
        Level level = Level::Other;
        // Example: in {"platforms":{"linux":{…}}} the outer object is Root, the one after key
        // "platforms" is Platforms, and the one under "linux" is Entry. Any object inside an array
        // is Other.
        if (stack.empty())
          level = Level::Root;
        else if (stack.back().level == Level::Root && stack.back().last_key == "platforms")
          level = Level::Platforms;
        else if (stack.back().level == Level::Platforms)
          level = Level::Entry;
        stack.push_back({level, {}, {}});
        break;
      }
      case Json::parse_event_t::array_start:
        stack.push_back({Level::Other, {}, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        Frame& f = stack.back();
        // Only the first duplicate is remembered. It is reported after a successful parse, so a
        // syntax error takes precedence.
        if (guarded(f.level, key) && !f.seen.insert(key).second && duplicate.empty()) duplicate = key;
        f.last_key = std::move(key);
        break;
      }
      case Json::parse_event_t::value:
        break;
    }
    // Answering true keeps every value in the result, so the callback only watches.
    return true;
  };
  try {
    Json v = Json::parse(body.begin(), body.end(), check, /*allow_exceptions=*/true);
    if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
    return v;
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> string_field(const Json& obj, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return std::unexpected("missing field `" + std::string(key) + "`");
    // An absent optional field reads as an empty string. A present field of another type is an
    // error either way.
    return std::string();
  }
  if (!it->is_string())
    return std::unexpected("invalid type for `" + std::string(key) + "`, expected a string");
  return it->get<std::string>();
}

}  // namespace

std::string_view update_platform_key() {
  return KV_UPDATE_PLATFORM;
}

std::string update_info_json(const UpdateInfo& u) {
  JsonObjectWriter w;
  auto str = [&](std::string_view k, const std::string& v) {
    w.key(k);
    json_write_string(w.out, v);
  };
  str("version", u.version);
  str("notes", u.notes);
  str("pubDate", u.pub_date);
  str("url", u.url);
  str("signature", u.signature);
  return std::move(w).finish();
}

std::string update_info_opt_json(const std::optional<UpdateInfo>& u) {
  return u ? update_info_json(*u) : std::string("null");
}

std::expected<std::optional<UpdateInfo>, std::string> parse_manifest(std::string_view body) {
  auto v = read_manifest_json(body);
  if (!v) return std::unexpected(format_error(v.error()));
  if (!v->is_object()) return std::unexpected(format_error("the manifest is not an object"));
  auto version = string_field(*v, "version", true);
  auto notes = string_field(*v, "notes", false);
  auto pub_date = string_field(*v, "pub_date", false);
  for (const auto* f : {&version, &notes, &pub_date})
    if (!*f) return std::unexpected(format_error(f->error()));
  auto platforms = v->find("platforms");
  if (platforms == v->end()) return std::unexpected(format_error("missing field `platforms`"));
  if (!platforms->is_object())
    return std::unexpected(format_error("invalid type for `platforms`, expected a map"));

  // Every entry is read, chosen or not.
  std::optional<UpdateInfo> chosen;
  // An entry for another platform that is not an object, or lacks url or signature, still fails
  // the whole manifest.
  for (auto it = platforms->begin(); it != platforms->end(); ++it) {
    if (!it->is_object()) return std::unexpected(format_error("platform `" + it.key() + "` is not a map"));
    auto url = string_field(*it, "url", true);
    auto signature = string_field(*it, "signature", true);
    if (!url) return std::unexpected(format_error(url.error()));
    if (!signature) return std::unexpected(format_error(signature.error()));
    // Only version is trimmed. No matching key leaves chosen empty, which is a success with none.
    if (it.key() == update_platform_key())
      chosen = UpdateInfo{std::string(trim_white_space(*version)), *notes, *pub_date, *url, *signature};
  }
  return chosen;
}

std::expected<std::optional<UpdateInfo>, std::string> fetch_update_info(std::string_view source,
                                                                        std::string_view current) {
  // Time limit of 10 s and a 1048576-byte cap. There is no output file, so the body comes back as
  // text.
  auto body = curl_fetch(source, 10, 1048576, std::nullopt, nullptr);
  if (!body) return std::unexpected(body.error());
  auto update = parse_manifest(*body);
  if (!update || !*update) return update;
  if (!is_newer_version((*update)->version, current)) return std::optional<UpdateInfo>{};
  // The address is tested only for a newer offer, so an older entry with a bad address is not
  // reported.
  if (auto ok = check_update_url((*update)->url); !ok) return std::unexpected(ok.error());
  return update;
}

namespace {

std::mutex& pending_lock() {
  // The statics are created on first use, so the lock and slot exist whenever a caller first needs
  // them.
  static std::mutex m;
  return m;
}

std::optional<UpdateInfo>& pending_slot() {
  static std::optional<UpdateInfo> slot;
  return slot;
}

}  // namespace

std::optional<UpdateInfo> pending_update_get() {
  std::lock_guard g(pending_lock());
  return pending_slot();
}

void pending_update_set(std::optional<UpdateInfo> u) {
  std::lock_guard g(pending_lock());
  pending_slot().swap(u);
}

}  // namespace kv::app
