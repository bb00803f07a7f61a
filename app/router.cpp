/*
 * Routes named commands from the page to their handlers. A constant table, kept sorted, gives each
 * command its argument keys and reply kind, and register_command fills one handler slot per table
 * entry. dispatch looks up the name, answers log_from_webview on the calling thread, and posts
 * every other command with a handler to the worker or the blocking thread pool. There run parses
 * and checks the arguments, calls the handler and always passes one reply to `done`. The file also
 * holds JSON writer helpers and the texts for argument errors.
 */
#include "app/router.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "app/log.h"
#include "core/base/text.h"

namespace kv::app {

namespace {

// Each entry's position is also its slot index in Router::slots_. Keys are separated by single
// spaces, and a trailing '?' marks a key that run does not require.
constexpr CommandSpec kCommands[] = {
    {"about", "", ReplyKind::Object, false, true},
    {"ai_explain", "id", ReplyKind::Object, true, false},
    {"ai_followup", "id turns question", ReplyKind::Text, true, false},
    {"ai_set", "enabled provider?", ReplyKind::Null, false, false},
    {"ai_set_key", "provider key", ReplyKind::Null, false, false},
    {"ai_settings", "again", ReplyKind::Object, false, false},
    {"ai_test", "provider", ReplyKind::Text, false, false},
    {"analysis_ages", "id", ReplyKind::List, true, false},
    {"analysis_top", "id limit age? cat?", ReplyKind::List, true, false},
    {"analysis_types", "id", ReplyKind::List, true, false},
    {"ancestors", "id", ReplyKind::List, true, false},
    {"basket_honest", "ids", ReplyKind::Object, true, false},
    {"basket_restore", "", ReplyKind::Object, true, false},
    {"basket_save", "ids", ReplyKind::Null, true, false},
    {"basket_summary", "ids", ReplyKind::Object, true, false},
    {"broken_cancel", "", ReplyKind::Null, false, false},
    {"broken_list", "limit", ReplyKind::Object, true, false},
    {"broken_start", "id", ReplyKind::Null, true, false},
    {"broken_status", "", ReplyKind::Object, false, false},
    {"cancel_delete", "", ReplyKind::Null, false, true},
    {"cancel_scan", "", ReplyKind::Null, true, false},
    {"children", "id sort desc offset limit metric?", ReplyKind::Object, true, false},
    {"compress_cancel", "", ReplyKind::Null, false, false},
    {"compress_estimate", "id", ReplyKind::Object, true, false},
    {"compress_start", "id on", ReplyKind::Null, true, false},
    {"compress_status", "", ReplyKind::Object, false, false},
    {"copy_path", "id", ReplyKind::Text, true, false},
    {"copy_paths", "ids", ReplyKind::Number, true, false},
    {"copy_rows", "ids", ReplyKind::Number, true, false},
    {"data_notice", "", ReplyKind::Object, false, false},
    {"delete_items", "ids permanent", ReplyKind::Object, true, true},
    {"drive_roots", "", ReplyKind::List, false, false},
    {"dup_folders_start", "id", ReplyKind::Null, true, false},
    {"dup_folders_status", "", ReplyKind::Object, true, false},
    {"dupes_cancel", "", ReplyKind::Null, false, false},
    {"dupes_groups", "offset limit needed", ReplyKind::List, true, false},
    {"dupes_start", "id minSize exts", ReplyKind::Null, true, false},
    {"dupes_status", "", ReplyKind::Object, false, false},
    {"empty_recycle_bin", "root", ReplyKind::Null, false, false},
    {"exclude_rules", "", ReplyKind::Object, false, false},
    {"explain_item", "id", ReplyKind::Object, true, false},
    {"export_dir", "", ReplyKind::TextOrNull, true, false},
    {"export_list", "id format path", ReplyKind::Object, true, false},
    {"export_table", "table format path reportRoot?", ReplyKind::Object, true, false},
    {"hidden_space", "", ReplyKind::ObjectOrNull, true, false},
    {"history_list", "", ReplyKind::List, false, false},
    {"history_move_back", "id", ReplyKind::Null, true, false},
    {"history_restore", "id", ReplyKind::Text, false, false},
    {"id_of_path", "path", ReplyKind::NumberOrNull, true, false},
    {"index_of", "parent child sort desc", ReplyKind::NumberOrNull, true, false},
    {"kept_among", "ids", ReplyKind::List, true, false},
    {"launch_options", "", ReplyKind::Object, true, false},
    {"log_from_webview", "level message", ReplyKind::Null, false, false},
    {"long_paths", "id limit", ReplyKind::Object, true, false},
    {"low_load_settings", "", ReplyKind::Object, false, false},
    {"merge_hardlinks", "keep dups", ReplyKind::Number, true, false},
    {"move_back_start", "id", ReplyKind::Null, true, false},
    {"move_cancel", "", ReplyKind::Null, false, false},
    {"move_plan", "id", ReplyKind::Object, true, false},
    {"move_start", "id drive", ReplyKind::Null, true, false},
    {"move_status", "", ReplyKind::Object, false, false},
    {"node_info", "id", ReplyKind::Object, true, false},
    {"open_data_dir", "", ReplyKind::Null, false, false},
    {"open_index", "root", ReplyKind::Object, true, true},
    {"open_item", "id", ReplyKind::Null, true, false},
    {"open_system_tool", "kind drive?", ReplyKind::Null, false, false},
    {"owner_files", "owner limit", ReplyKind::List, true, false},
    {"owners_cancel", "", ReplyKind::Null, false, false},
    {"owners_start", "id", ReplyKind::Null, true, false},
    {"owners_status", "", ReplyKind::Object, true, false},
    {"plan_delete", "ids", ReplyKind::Object, true, false},
    {"preview", "id ffmpegDir?", ReplyKind::Object, true, false},
    {"preview_image", "id max ffmpegDir?", ReplyKind::Bytes, true, false},
    {"protection", "id", ReplyKind::Object, true, false},
    {"recent_changes", "", ReplyKind::Object, true, false},
    {"recycle_bin_info", "root", ReplyKind::Object, false, false},
    {"refresh_folder", "id", ReplyKind::Number, true, false},
    {"remove_tag", "path", ReplyKind::Null, false, false},
    {"restart_as_admin", "path?", ReplyKind::Null, false, true},
    {"reveal_item", "id", ReplyKind::Null, true, false},
    {"reveal_path", "path", ReplyKind::Null, false, false},
    {"saved_indexes", "", ReplyKind::List, false, false},
    {"scan_changes", "", ReplyKind::Object, true, false},
    {"search", "query", ReplyKind::Object, true, false},
    {"set_exclude_rules", "rules", ReplyKind::Null, false, false},
    {"set_low_load", "threads rate", ReplyKind::Null, false, false},
    {"set_tag", "ids kind", ReplyKind::Number, true, false},
    {"set_tag_path", "path kind", ReplyKind::Null, false, false},
    {"set_update_enabled", "enabled", ReplyKind::Null, false, false},
    {"sim_cancel", "kind", ReplyKind::Null, false, false},
    {"sim_folders_compare", "a b", ReplyKind::Object, true, false},
    {"sim_folders_start", "id", ReplyKind::Null, true, false},
    {"sim_folders_status", "", ReplyKind::Object, true, false},
    {"sim_images_start", "id minSize", ReplyKind::Null, true, false},
    {"sim_images_status", "threshold", ReplyKind::Object, true, false},
    {"sim_thumb", "path max", ReplyKind::Bytes, false, false},
    {"sim_video_frame", "path index duration dir?", ReplyKind::Bytes, false, false},
    {"sim_video_tools", "dir?", ReplyKind::Object, false, false},
    {"sim_videos_start", "id minSize dir?", ReplyKind::Null, true, false},
    {"sim_videos_status", "threshold", ReplyKind::Object, true, false},
    {"small_stuff", "id limit", ReplyKind::Object, true, false},
    {"start_drag", "ids", ReplyKind::Null, true, true},
    {"start_scan", "path", ReplyKind::Object, true, true},
    {"suggestion_items", "id limit", ReplyKind::Object, true, false},
    {"suggestions", "", ReplyKind::Object, true, false},
    {"sunburst", "id depth metric", ReplyKind::List, true, false},
    {"system_info", "", ReplyKind::Object, false, false},
    {"tag_list", "", ReplyKind::List, true, false},
    {"treemap", "id width height metric? filter?", ReplyKind::Bytes, true, false},
    {"trend", "", ReplyKind::Object, true, false},
    {"unexclude", "id", ReplyKind::Number, true, false},
    {"update_check", "", ReplyKind::ObjectOrNull, false, true},
    {"update_install", "", ReplyKind::Null, false, true},
    {"update_settings", "", ReplyKind::Object, false, false},
    {"volume_info", "root", ReplyKind::Object, false, false},
};

constexpr bool table_sorted() {
  for (size_t i = 1; i < std::size(kCommands); ++i) {
    // Names must be strictly increasing, so a duplicate name fails the build just as an
    // out-of-order name does. Binary search in find_command depends on this order.
    if (!(kCommands[i - 1].name < kCommands[i].name)) return false;
  }
  return true;
}
static_assert(table_sorted(), "the command table must stay sorted by name");

size_t command_index(const CommandSpec* spec) {
  // Valid only for a pointer into kCommands, such as the one find_command returns.
  return static_cast<size_t>(spec - kCommands);
}

// The longest prefix of at most `limit` bytes that does not split a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A caller's text quoted inside a message: lossy, cut to kEchoBytes with a mark where cut.
std::string cut_for_echo(std::string_view text) {
  std::string_view head = utf8_prefix(text, kEchoBytes);
  std::string out = lossy_utf8(head);
  // The mark is added only when bytes were dropped.
  if (head.size() < text.size()) out += "…";
  return out;
}

// Argument keys that name a file-system path or name: the system calls would stop at a NUL byte
// and act on another path than the one given.
constexpr std::string_view kPathKeys[] = {"path", "root", "dir", "ffmpegDir", "drive", "rules"};

bool has_nul(const nlohmann::json& v) {
  // Strings are checked at any depth inside arrays and objects. For objects, the values are
  // checked.
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (v.is_array() || v.is_object()) {
    for (const auto& item : v)
      if (has_nul(item)) return true;
  }
  return false;
}

// Calls f(key, optional) for each key of a table entry.
template <class F>
void for_each_key(std::string_view keys, F f) {
  while (!keys.empty()) {
    size_t end = keys.find(' ');
    std::string_view k = keys.substr(0, end);
    // Empty segments are skipped. For example, "id limit age? cat?" gives id and limit as required
    // keys, and age and cat as optional ones.
    bool optional = !k.empty() && k.back() == '?';
    if (optional) k.remove_suffix(1);
    if (!k.empty()) f(k, optional);
    if (end == std::string_view::npos) break;
    keys.remove_prefix(end + 1);
  }
}

// The argument object of a call, or the router's argument error: a body over the size cap or nested
// too deep is refused before it is parsed, and no path argument may hold a NUL byte.
std::expected<nlohmann::json, std::string> parse_args(const CommandSpec& spec, std::string_view body) {
  // The size is checked on the raw bytes, before the depth scan and before any parsing.
  if (body.size() > kMaxBodyBytes)
    return std::unexpected(
        fmt::format("invalid args for command `{}`: the body is {} bytes, at most {} are accepted", spec.name,
                    body.size(), kMaxBodyBytes));
  if (!json_depth_within(body, kMaxBodyDepth))
    return std::unexpected(fmt::format("invalid args for command `{}`: values nested deeper than {} levels",
                                       spec.name, kMaxBodyDepth));
  // An empty body counts as "{}". Parsing does not throw here, and a parse failure comes back as a
  // discarded value. Valid JSON that is not an object, such as [], is refused as well.
  auto parsed = nlohmann::json::parse(body.empty() ? std::string_view("{}") : body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    return std::unexpected(fmt::format("invalid args for command `{}`: expected a JSON object", spec.name));
  Args args(spec.name, parsed);
  std::optional<std::string> refused;
  for_each_key(spec.keys, [&](std::string_view key, bool) {
    // Only keys that appear in both this command's spec and kPathKeys are checked, whether
    // optional or not. An absent key passes, and the first refusal is the one reported.
    if (refused || std::find(std::begin(kPathKeys), std::end(kPathKeys), key) == std::end(kPathKeys)) return;
    auto it = parsed.find(key);
    if (it != parsed.end() && has_nul(*it))
      refused = args.invalid(key, "invalid value: a path or name holding a NUL character (\\0)");
  });
  if (refused) return std::unexpected(std::move(*refused));
  return parsed;
}

}  // namespace

std::span<const CommandSpec> command_table() {
  return kCommands;
}

const CommandSpec* find_command(std::string_view name) {
  // A binary search over the sorted table, followed by an exact compare, so a name that is only a
  // prefix of another is not found.
  auto it = std::lower_bound(std::begin(kCommands), std::end(kCommands), name,
                             [](const CommandSpec& c, std::string_view n) { return c.name < n; });
  if (it == std::end(kCommands) || it->name != name) return nullptr;
  return &*it;
}

// ---- JSON ----

void json_entry_i64(JsonObjectWriter& obj, std::string_view key, int64_t value) {
  obj.key(key);
  obj.out += std::to_string(value);
}

void json_entry_str(JsonObjectWriter& obj, std::string_view key, std::string_view value) {
  obj.key(key);
  // The text of a dumped string without building a document per value.
  json_write_string(obj.out, lossy_utf8(value));
}

void json_entry_text(JsonObjectWriter& obj, std::string_view key, const std::optional<std::string>& value) {
  if (value) {
    json_entry_str(obj, key, *value);
  } else {
    json_entry_null(obj, key);
  }
}

// `json` is appended unchecked, so the caller must pass one complete JSON value or the object's
// text becomes invalid.
void json_entry_value(JsonObjectWriter& obj, std::string_view key, std::string_view json) {
  obj.key(key);
  obj.out += json;
}

void elapsed_ms_field(JsonObjectWriter& obj, std::optional<double> ms) {
  json_entry_f64_or_null(obj, "elapsedMs", ms);
}

// ---- Arguments ----

const nlohmann::json* Args::find(std::string_view key) const {
  // Returns nullptr both when the arguments are not an object and when the key is absent.
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

std::string Args::missing(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

std::string Args::invalid(std::string_view key, std::string_view detail) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
}

// Names the JSON type received, in words, and quotes strings through echo. For example, 3.5 with
// expected "a string" gives "invalid type: floating point `3.5`, expected a string".
std::string Args::type_error(const nlohmann::json& v, std::string_view expected) {
  std::string got;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      got = "null";
      break;
    case nlohmann::json::value_t::boolean:
      got = fmt::format("boolean `{}`", v.get<bool>());
      break;
    case nlohmann::json::value_t::string:
      got = "string " + echo(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::number_integer:
      got = fmt::format("integer `{}`", v.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      got = fmt::format("integer `{}`", v.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      got = "floating point `" + v.dump() + "`";
      break;
    case nlohmann::json::value_t::array:
      got = "sequence";
      break;
    case nlohmann::json::value_t::object:
      got = "map";
      break;
    // This branch covers the remaining JSON types, binary and discarded.
    default:
      got = "bytes";
      break;
  }
  return fmt::format("invalid type: {}, expected {}", got, expected);
}

std::string Args::unknown_variant(std::string_view got, std::initializer_list<std::string_view> names) {
  std::string list;
  for (auto n : names) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", n);
  }
  // Example: got "x" with names {a, b} gives "unknown variant `x`, expected one of `a`, `b`".
  return fmt::format("unknown variant `{}`, expected one of {}", cut_for_echo(got), list);
}

std::string Args::echo(std::string_view text) {
  std::string_view head = utf8_prefix(text, kEchoBytes);
  // The echo is a JSON-quoted string. When it is cut, the count that follows is the original
  // length in bytes, not the length shown.
  std::string out = json_dump(Json(lossy_utf8(head)));
  if (head.size() < text.size()) out += fmt::format("… ({} bytes)", text.size());
  return out;
}

// ---- Router ----

struct Router::Pools {
  // Commands registered with Pool::Blocking run on `blocking`, and every other pool value runs on
  // `worker`.
  asio::thread_pool worker;
  asio::thread_pool blocking;
  Pools(size_t w, size_t b) : worker(w), blocking(b) {}
};

namespace {

size_t cores() {
  // hardware_concurrency may return 0, so the count is never below 2.
  return std::max<size_t>(2, std::thread::hardware_concurrency());
}

// The level becomes part of the line's tag, so only a short word of letters may stand there.
bool plain_level(std::string_view level) {
  if (level.empty() || level.size() > 16) return false;
  return std::all_of(level.begin(), level.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// The router's own command: one diagnostic line from the page's console.
Reply log_from_webview(const CommandSpec& spec, std::string_view body) {
  // Runs on the thread that called dispatch, but goes through parse_args, so the size, depth and
  // NUL checks apply to it too.
  auto parsed = parse_args(spec, body);
  if (!parsed) return reply_error(std::move(parsed.error()));
  Args args(spec.name, *parsed);
  auto level = args.get<std::string>("level");
  if (!level) return reply_error(level.error());
  if (!plain_level(*level))
    return reply_error(args.invalid(
        "level", fmt::format("invalid value: string {}, expected a word of letters", Args::echo(*level))));
  auto message = args.get<std::string>("message");
  if (!message) return reply_error(message.error());
  // A message is cut at kMaxLogMessageBytes on a UTF-8 boundary. A cut message is logged with the
  // original byte count added, and log_line still escapes its control characters.
  std::string_view text = utf8_prefix(*message, kMaxLogMessageBytes);
  if (text.size() < message->size()) {
    log_line("webview:" + *level, fmt::format("{}… ({} bytes, cut)", text, message->size()));
  } else {
    log_line("webview:" + *level, text);
  }
  return reply_null();
}

}  // namespace

std::string not_available_text(std::string_view name) {
  return fmt::format("command {} is not available yet", name);
}

// A thread count of 0 selects the default. On 8 cores, worker gets 8 threads and blocking gets
// max(32, 32) = 32. On 16 cores, blocking gets 64. There is one slot per table entry.
Router::Router(AppState& state, AppHandle app, RouterThreads threads)
    : state_(state),
      app_(std::move(app)),
      slots_(std::size(kCommands)),
      pools_(
          std::make_unique<Pools>(threads.worker ? threads.worker : cores(),
                                  threads.blocking ? threads.blocking : std::max<size_t>(32, 4 * cores()))) {}

Router::~Router() {
  // With no stop called first, join waits until each pool has no more outstanding work, so queued
  // tasks that capture `this` finish before the members go away.
  pools_->worker.join();
  pools_->blocking.join();
}

bool register_command(Router& router, std::string_view name, Handler handler, Pool pool, bool keep_body) {
  const CommandSpec* spec = find_command(name);
  // Refused are unknown names, log_from_webview (which the router answers itself) and empty
  // handlers. A second registration for a name is also refused, and the first one is kept.
  if (!spec || name == "log_from_webview" || !handler) return false;
  auto& slot = router.slots_[command_index(spec)];
  if (slot.handler) return false;
  slot.handler = std::move(handler);
  slot.pool = pool;
  slot.keep_body = keep_body;
  return true;
}

void Router::post(Pool pool, std::function<void()> work) {
  // Any pool value other than Blocking selects the worker pool.
  auto& p = pool == Pool::Blocking ? pools_->blocking : pools_->worker;
  asio::post(p, std::move(work));
}

bool Router::dispatch(std::string_view name, std::string body, ReplyFn done) {
  const CommandSpec* spec = find_command(name);
  if (!spec) {
    // Only an unknown name returns false. Every other path returns true, even when the reply is an
    // error.
    done(reply_error(fmt::format("command {} not found", cut_for_echo(name))));
    return false;
  }
  if (spec->name == "log_from_webview") {
    // Answered before dispatch returns, without a trip through a pool.
    done(log_from_webview(*spec, body));
    return true;
  }
  size_t index = command_index(spec);
  const Slot& slot = slots_[index];
  if (!slot.handler) {
    // A command in the table without a registered handler is answered at once with the
    // not-available text.
    done(reply_error(not_available_text(spec->name)));
    return true;
  }
  // The body and `done` are moved into the task. Parsing, checks and the handler all run later on
  // the pool thread.
  post(slot.pool, [this, index, body = std::move(body), done = std::move(done)]() mutable {
    run(index, std::move(body), std::move(done));
  });
  return true;
}

void Router::run(size_t index, std::string body, ReplyFn done) {
  const CommandSpec& spec = kCommands[index];
  Reply reply;
  try {
    auto parsed = parse_args(spec, body);
    // The parsed object replaces the text; a large body is not held twice.
    if (!slots_[index].keep_body) body = std::string();
    if (!parsed) {
      reply = reply_error(std::move(parsed.error()));
    } else {
      Args args(spec.name, *parsed);
      std::optional<std::string> missing;
      // Required keys are checked in table order, and only the first missing one is reported. Only
      // presence is checked, so a key with a null value counts as present.
      for_each_key(spec.keys, [&](std::string_view key, bool optional) {
        if (!missing && !optional && !parsed->contains(key)) missing = args.missing(key);
      });
      if (missing) {
        reply = reply_error(std::move(*missing));
      } else {
        CommandContext ctx{state_, app_, spec.name, body};
        reply = slots_[index].handler(args, ctx);
      }
    }
  } catch (const std::exception& e) {
    reply = reply_error(fmt::format("command {} failed: {}", spec.name, e.what()));
  } catch (...) {
    reply = reply_error(fmt::format("command {} failed", spec.name));
  }
  done(std::move(reply));
}

}  // namespace kv::app
