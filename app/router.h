// The command table: name -> handler over the parsed JSON arguments, answering JSON, bytes or a message.
// Transport-free, so the window and the test host serve the same router.
//
// How a command gets its body (for the groups in app/commands/):
//   1. Write `void register_<group>_commands(Router& r)` in app/commands/<group>.cpp; it calls
//      `register_command(r, "name", handler, Pool::Worker)` (Pool::Blocking for heavy or waiting work)
//      for each command of the group. Only names of the fixed table below are accepted.
//   2. Declare it in app/commands/registry.h and call it from register_all_commands in
//      app/commands/registry.cpp (the one place that lists the groups; static libraries drop
//      self-registering objects, so the list is explicit).
//   A handler reads its arguments through Args (exact argument error texts), uses ctx.state for
//   current_session / lock_tree, and returns a Reply: reply_json(text), reply_null(), reply_bytes(data)
//   or reply_error(message); JSON is written with JsonObjectWriter (core/base/json.h). A name with no handler
//   yet answers that the command is not available. Register everything before the first dispatch.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/json.h"

namespace kv::app {

struct Reply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string body;  // compact JSON text, raw bytes, or the UTF-8 message
};

inline Reply reply_json(std::string json) {
  return {Reply::Kind::Json, std::move(json)};
}
inline Reply reply_null() {
  return {Reply::Kind::Json, "null"};
}
inline Reply reply_bytes(std::string bytes) {
  return {Reply::Kind::Bytes, std::move(bytes)};
}
inline Reply reply_error(std::string message) {
  return {Reply::Kind::Error, std::move(message)};
}
// A body's result: its JSON text or its failure message.
inline Reply reply_from(std::expected<std::string, std::string> r) {
  return r ? reply_json(std::move(*r)) : reply_error(std::move(r.error()));
}

// Events pushed to the page ("scan-progress", ...); the window and the test host implement it.
struct EventSink {
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string_view json) = 0;
};

// ---- The command table ----

enum class ReplyKind : uint8_t {
  Object,
  List,
  Number,
  Text,
  Bytes,
  Null,
  ObjectOrNull,
  NumberOrNull,
  TextOrNull
};

struct CommandSpec {
  std::string_view name;
  std::string_view keys;  // argument keys in order, blank-separated; a trailing '?' marks an optional one
  ReplyKind reply;
  bool uses_state;
  bool uses_app;
};

// Every command the router accepts, sorted by name (byte order).
std::span<const CommandSpec> command_table();
// Exact, case-sensitive match of the whole name; null for an unknown name.
const CommandSpec* find_command(std::string_view name);

// ---- Compact JSON writing ----
// Replies are written with kv::JsonObjectWriter (core/base/json.h: json_entry_u8, json_entry_bool,
// json_entry_u64, json_entry_f64); these add the other value kinds the result writers need.

void json_entry_i64(JsonObjectWriter& obj, std::string_view key, int64_t value);
void json_entry_str(JsonObjectWriter& obj, std::string_view key, std::string_view value);
void json_entry_text(JsonObjectWriter& obj, std::string_view key, const std::optional<std::string>& value);
// A nested value already written as JSON by its own writer.
void json_entry_value(JsonObjectWriter& obj, std::string_view key, std::string_view json);
// "elapsedMs" of job status replies: null while there is no time or when it is not finite.
void elapsed_ms_field(JsonObjectWriter& obj, std::optional<double> ms);

// ---- Arguments ----

// What a caller may send: the largest real command body is far below the cap, and no real argument
// nests anywhere near the depth limit (a deeper value would exhaust the stack when copied).
inline constexpr size_t kMaxBodyBytes = 4u << 20;
inline constexpr size_t kMaxBodyDepth = 64;
// A value echoed back in an argument error is cut to this many bytes.
inline constexpr size_t kEchoBytes = 80;
// A page console line is cut to this many bytes before it is logged.
inline constexpr size_t kMaxLogMessageBytes = 8192;

// The argument object of one call. get<T> reads a required key, opt<T> an optional one (absent or
// null gives none); extra keys are ignored. T: bool, u8/u16/u32/u64, i32/i64, double, std::string,
// nlohmann::json (any value, for nested records) or std::vector of one of these.
class Args {
 public:
  Args(std::string_view command, const nlohmann::json& object) : command_(command), object_(object) {}

  std::string_view command() const { return command_; }
  const nlohmann::json& object() const { return object_; }

  template <class T>
  std::expected<T, std::string> get(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    return decode_as<T>(*v, key);
  }

  template <class T>
  std::expected<std::optional<T>, std::string> opt(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = decode_as<T>(*v, key);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }

  // A nested record handed out in place (no copy); none when the key is missing.
  std::expected<std::reference_wrapper<const nlohmann::json>, std::string> get_json(
      std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    return std::cref(*v);
  }

  // A text that must be one of `names`; `parse` maps it to the enumeration.
  template <class E>
  std::expected<E, std::string> choice(std::string_view key, std::optional<E> (*parse)(std::string_view),
                                       std::initializer_list<std::string_view> names) const {
    const nlohmann::json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    return choice_of(*v, key, parse, names);
  }
  template <class E>
  std::expected<std::optional<E>, std::string> opt_choice(
      std::string_view key, std::optional<E> (*parse)(std::string_view),
      std::initializer_list<std::string_view> names) const {
    const nlohmann::json* v = find(key);
    if (!v || v->is_null()) return std::optional<E>{};
    auto r = choice_of(*v, key, parse, names);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<E>(*r);
  }

  // "command {} missing required key {}"
  std::string missing(std::string_view key) const;
  // "invalid args `{}` for command `{}`: {}" — also for handlers that check nested records themselves.
  std::string invalid(std::string_view key, std::string_view detail) const;

 private:
  const nlohmann::json* find(std::string_view key) const;

  template <class T>
  std::expected<T, std::string> decode_as(const nlohmann::json& v, std::string_view key) const {
    auto r = decode<T>(v);
    if (!r) return std::unexpected(invalid(key, r.error()));
    return r;
  }

  template <class E>
  std::expected<E, std::string> choice_of(const nlohmann::json& v, std::string_view key,
                                          std::optional<E> (*parse)(std::string_view),
                                          std::initializer_list<std::string_view> names) const {
    if (!v.is_string()) return std::unexpected(invalid(key, type_error(v, "a variant name")));
    const auto& s = v.get_ref<const std::string&>();
    for (auto n : names) {
      if (n == s) {
        if (auto e = parse(s)) return *e;
      }
    }
    return std::unexpected(invalid(key, unknown_variant(s, names)));
  }

 public:
  // Type checks shared with handlers that decode nested records.
  template <class T>
  static std::expected<T, std::string> decode(const nlohmann::json& v) {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      return v;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return std::unexpected(type_error(v, "a boolean"));
      return v.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
      return v.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, double>) {
      if (!v.is_number()) return std::unexpected(type_error(v, "f64"));
      return v.get<double>();
    } else if constexpr (std::is_integral_v<T>) {
      return decode_int<T>(v);
    } else {
      return decode_list<T>(v);
    }
  }

  static std::string type_error(const nlohmann::json& v, std::string_view expected);
  // A caller's text as quoted in a reply: cut to kEchoBytes, its length given when cut.
  static std::string echo(std::string_view text);
  static std::string unknown_variant(std::string_view got, std::initializer_list<std::string_view> names);

 private:
  template <class T>
  static std::string int_name() {
    return fmt::format("{}{}", std::is_signed_v<T> ? 'i' : 'u', sizeof(T) * 8);
  }

  template <class T>
  static std::expected<T, std::string> decode_int(const nlohmann::json& v) {
    using L = std::numeric_limits<T>;
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(L::max()))
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, int_name<T>()));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      int64_t i = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0)
          return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, int_name<T>()));
        if (static_cast<uint64_t>(i) > static_cast<uint64_t>(L::max()))
          return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, int_name<T>()));
      } else {
        if (i < static_cast<int64_t>(L::min()) || i > static_cast<int64_t>(L::max()))
          return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, int_name<T>()));
      }
      return static_cast<T>(i);
    }
    return std::unexpected(type_error(v, int_name<T>()));
  }

  template <class T>
  static std::expected<T, std::string> decode_list(const nlohmann::json& v) {
    using E = typename T::value_type;
    if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
    T out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = decode<E>(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }

  std::string_view command_;
  const nlohmann::json& object_;
};

// ---- The router ----

struct AppState;  // app/state.h

// What the desktop window does for commands. The clipboard is not here: the window installs its writer
// behind platform/clipboard, which every copying command uses.
struct DesktopServices {
  // Hands a file drag of these exact-byte paths to the window's thread and returns at once.
  std::function<std::expected<void, std::string>(std::vector<std::string> paths)> start_file_drag;
};

// What a command may use of the running application; the window and the test host fill it in.
struct AppHandle {
  EventSink* events = nullptr;                 // null: events go nowhere
  std::function<void(int code)> request_exit;  // empty: this host cannot exit on request
  DesktopServices* desktop = nullptr;          // null: no window to drag from
};

struct CommandContext {
  AppState& state;
  const AppHandle& app;
  std::string_view command;
  std::string_view body = {};  // the request's JSON text, for a handler that reads it strictly
};

enum class Pool { Worker, Blocking };

using Handler = std::function<Reply(const Args& args, CommandContext& ctx)>;
using ReplyFn = std::function<void(Reply)>;

struct RouterThreads {
  size_t worker = 0;    // 0: one per core
  size_t blocking = 0;  // 0: a larger pool for commands that wait
};

class Router {
 public:
  Router(AppState& state, AppHandle app, RouterThreads threads = {});
  ~Router();  // waits for the commands still running
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Starts the command and returns at once: false for a name not in the table. `done` is called
  // exactly once, on this thread for answers that need no work (unknown or not available command,
  // log_from_webview), otherwise later on a pool thread.
  bool dispatch(std::string_view name, std::string body, ReplyFn done);

  // Runs work on one of the pools (for jobs that outlive their command's reply).
  void post(Pool pool, std::function<void()> work);

  AppState& state() { return state_; }
  const AppHandle& app() const { return app_; }

 private:
  friend bool register_command(Router&, std::string_view, Handler, Pool, bool);
  struct Pools;
  struct Slot {
    Handler handler;
    Pool pool = Pool::Worker;
    bool keep_body = false;
  };
  void run(size_t index, std::string body, ReplyFn done);

  AppState& state_;
  AppHandle app_;
  std::vector<Slot> slots_;  // parallel to command_table()
  std::unique_ptr<Pools> pools_;
};

// False when the name is not in the table or already has a handler.
// `keep_body`: the handler reads CommandContext::body (the request text) itself, strictly.
bool register_command(Router& router, std::string_view name, Handler handler, Pool pool = Pool::Worker,
                      bool keep_body = false);

// The reply for a command whose subsystem is not built yet.
std::string not_available_text(std::string_view name);

}  // namespace kv::app
