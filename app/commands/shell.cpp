/*
 * Registers the shell's own commands and holds the pieces they use: JSON for the about and
 * data-notice replies, and the steps of a restart with administrator rights. The restart runs in a
 * fixed order: refuse while a file job runs or when the path holds a control character, find the
 * own executable, build the elevated argument vector, start it, and only after a successful start
 * ask the application to exit. The test hooks, switched on by an environment variable, can swap in
 * another elevation program. The open_data_dir and restart_as_admin commands go to the blocking
 * pool; the others use the default.
 */
#include "app/commands/shell.h"

#include <cstdlib>

#include "app/busy.h"
#include "app/datadir.h"
#include "app/log.h"
#include "app/options.h"
#include "app/router.h"
#include "app/state.h"
#include "core/base/json.h"
#include "platform/process.h"

namespace kv::app {

namespace {

// Flags C0 controls (below 0x20), DEL (0x7f) and the C1 controls U+0080..U+009F, which UTF-8
// writes as 0xC2 followed by 0x80..0x9F. For example, "a\xc2\x85" is flagged, while "\xc2\xa0" (a
// no-break space) and a lone 0xC2 at the end of the string are not.
bool has_control_character(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F in UTF-8
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

// Only the exact value "1" turns the hooks on; "true", "yes" or an empty value leave them off.
bool test_hooks_on() {
  const char* v = std::getenv("KORVELUND_TEST_HOOKS");
  return v && std::string_view(v) == "1";
}

}  // namespace

std::string about_json() {
  JsonObjectWriter w;
  json_entry_str(w, "name", "科維倫德");
  json_entry_str(w, "nameEn", "Korvelund");
  json_entry_str(w, "version", KV_VERSION);
  json_entry_str(w, "buildDate", build_date_text);
  json_entry_str(w, "dataDir", active_data_dir());
  return std::move(w).finish();
}

std::string data_notice_json() {
  DataNotice notice = data_notice_get().value_or(DataNotice{});
  JsonObjectWriter w;
  json_entry_str(w, "kind", notice.kind);
  json_entry_str(w, "message", notice.message);
  return std::move(w).finish();
}

std::string elevation_program() {
  // An empty override counts as unset, so pkexec stays the asker.
  if (test_hooks_on())
    if (const char* p = std::getenv("KORVELUND_TEST_PKEXEC"); p && *p) return p;
  return "pkexec";
}

std::vector<std::string> elevated_argv(const std::string& asker, const std::string& exe,
                                       const std::optional<std::string>& path,
                                       const std::function<const char*(const char*)>& getenv_fn) {
  // For example, the asker "pkexec", the exe "/opt/kv", only DISPLAY=":0" set and the path "/data"
  // give ["pkexec", "env", "DISPLAY=:0", "/opt/kv", "--scan", "/data"].
  std::vector<std::string> argv = {asker};
  // pkexec starts the program with a bare environment; the window needs the display to open. env would
  // read a path holding '=' as one more variable, so such a path goes without.
  if (exe.find('=') == std::string::npos) {
    std::vector<std::string> carried;
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
      if (const char* v = getenv_fn(name); v && *v) carried.push_back(std::string(name) + "=" + v);
    // `env` is added only when at least one variable is carried, so with none set the asker starts
    // the executable directly.
    if (!carried.empty()) {
      argv.push_back("env");
      argv.insert(argv.end(), carried.begin(), carried.end());
    }
  }
  argv.push_back(exe);
  if (path) {
    argv.push_back("--scan");
    argv.push_back(*path);
  }
  return argv;
}

std::expected<void, std::string> restart_as_admin(const std::optional<std::string>& path,
                                                  const AppHandle& app) {
  // Both refusals come before the executable is looked up, so a refused request starts nothing and
  // asks for no permission.
  if (auto job = busy_job()) return std::unexpected(restart_refusal_text(*job));
  if (path && has_control_character(*path)) return std::unexpected(std::string(control_character_text));
  auto exe = own_executable();
  if (!exe) return std::unexpected(exe.error().message);
  // The real process environment is read through this lambda; tests can pass their own lookup to
  // elevated_argv instead.
  auto argv = elevated_argv(elevation_program(), *exe, path, [](const char* n) { return std::getenv(n); });
  switch (start_elevated(argv)) {
    case ElevatedStart::Started:
      break;
    case ElevatedStart::Missing:
      log_line("admin", fmt::format("{} could not be started; no elevated restart", argv.front()));
      return std::unexpected(std::string(elevation_missing_text));
    case ElevatedStart::Refused:
      log_line("admin", fmt::format("{} gave no permission (dismissed or not authorised)", argv.front()));
      return std::unexpected(std::string(elevation_refused_text));
  }
  // The exit is requested only after a successful start, and only when a handler is set. Without
  // one, the call still reports success and the current instance keeps running.
  if (app.request_exit) app.request_exit(0);
  return {};
}

void register_shell_commands(Router& router) {
  register_command(router, "about", [](const Args&, CommandContext&) { return reply_json(about_json()); });
  register_command(router, "data_notice",
                   [](const Args&, CommandContext&) { return reply_json(data_notice_json()); });
  register_command(router, "launch_options", [](const Args&, CommandContext& ctx) {
    return reply_json(launch_options_json(ctx.state.launch));
  });
  register_command(
      router, "open_data_dir",
      [](const Args&, CommandContext&) {
        auto dir = ensure_data_dir();
        if (!dir) return reply_error(dir.error());
        if (auto opened = shell_open(*dir); !opened) return reply_error(opened.error());
        return reply_null();
      },
      Pool::Blocking);
  // Waits for the user's answer in the permission prompt, so it goes to the pool meant for waiting.
  register_command(
      router, "restart_as_admin",
      [](const Args& args, CommandContext& ctx) {
        // A value of the wrong type is an error. An absent path reaches restart_as_admin as no
        // value, so no --scan argument is added.
        auto path = args.opt<std::string>("path");
        if (!path) return reply_error(path.error());
        auto done = restart_as_admin(*path, ctx.app);
        return done ? reply_null() : reply_error(done.error());
      },
      Pool::Blocking);
}

}  // namespace kv::app
