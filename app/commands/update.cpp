// The update settings and the update check.
#include "app/log.h"
#include "app/router.h"
#include "app/update_check.h"
#include "app/update_install.h"
#include "app/update_settings.h"
#include "core/base/text.h"

namespace kv::app {

// Bind the five update commands. Settings reads and writes, and the failed install's error text,
// go straight back to the page as a reply.
void register_update_commands(Router& router) {
  register_command(router, "update_settings", [](const Args&, CommandContext&) {
    return reply_json(update_settings_view_json(load_update_settings()));
  });
  // Reads both the effective settings and the stored file, so settings_to_store can combine them
  // with the new flag into what is saved. A save failure returns its error text.
  register_command(router, "set_update_enabled", [](const Args& args, CommandContext&) {
    auto enabled = args.get<bool>("enabled");
    if (!enabled) return reply_error(enabled.error());
    UpdateSettings effective = load_update_settings();
    auto stored = read_update_settings_file(update_settings_path());
    auto saved = save_update_settings(settings_to_store(stored, effective, *enabled));
    return saved ? reply_null() : reply_error(saved.error());
  });
  // Waits on the network, so it runs on the pool meant for waiting; every failure is quiet.
  register_command(
      router, "update_check",
      [](const Args&, CommandContext&) {
        UpdateSettings s = load_update_settings();
        // A disabled check, or a source that is empty or only white space, answers null without
        // touching the network, the same reply a quiet failure gives.
        if (!s.enabled || trim_white_space(s.source).empty()) return reply_null();
        auto update = fetch_update_info(s.source, KV_VERSION);
        if (!update) {
          log("update", "check failed quietly: {}", update.error());
          return reply_null();
        }
        // *update is itself optional: empty means this version is current, otherwise it holds the
        // newer version's info.
        log("update", "check: {}", *update ? (*update)->version + " available" : std::string("up to date"));
        // The reply is built before the value is moved into the pending slot.
        std::string reply = update_info_opt_json(*update);
        pending_update_set(std::move(*update));
        return reply_json(std::move(reply));
      },
      Pool::Blocking);
  register_command(
      router, "update_install",
      [](const Args&, CommandContext& ctx) {
        auto done = update_install(ctx.app);
        return done ? reply_null() : reply_error(done.error());
      },
      Pool::Blocking);
}

}  // namespace kv::app
