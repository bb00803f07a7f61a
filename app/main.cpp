// Program entry: settles switches, environment and the data folder, then runs the window until it closes.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/busy.h"
#include "app/commands/registry.h"
#include "app/datadir.h"
#include "app/log.h"
#include "app/options.h"
#include "app/router.h"
#include "app/shell/context.h"
#include "app/shell/window.h"
#include "app/startup.h"
#include "app/state.h"

namespace {

using namespace kv::app;

constexpr size_t context_stack_bytes = 8u << 20;

struct ContextBuild {
  std::optional<std::expected<AppContext, std::string>> result;
};

void* build_context(void* data) {
  static_cast<ContextBuild*>(data)->result = app_context();
  return nullptr;
}

// The configuration is built on its own thread with a large stack, joined before the build goes on.
std::expected<AppContext, std::string> app_context_on_big_stack() {
  ContextBuild build;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, context_stack_bytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &build);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string("cannot start the context thread: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  return std::move(*build.result);
}

[[noreturn]] void stop_start_up(const std::string& description) {
  std::fprintf(stderr, "error while running Korvelund: %s\n", description.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

int main(int argc, char** argv) {
  claim_standard_descriptors();
  ms_since_start();
  // A closed stderr pipe must not end the program in the middle of a diagnostic line.
  signal(SIGPIPE, SIG_IGN);
  const double creation_delay = creation_delay_ms();
  const std::vector<std::string> args(argv, argv + argc);
  const std::span<const std::string> after_program(args.begin() + 1, args.end());

  if (auto hand_over = update_helper_call(after_program)) {
    (void)update_helper_main(*hand_over);  // silent in every case
    return 0;
  }

  apply_startup_environment(args);
  if (!data_dir_override()) data_folder_startup_move();
  if (auto folder = update_temp_folder()) remove_leftover_update_folder(*folder);

  log("startup", "main entered {:.0f} ms after process creation (log times count from main)", creation_delay);
  log("data", "{}", active_data_dir());
  LaunchOptions options = parse_launch_options(after_program);

  log_line("startup", "builder");
  static AppState state(std::move(options));
  WindowConfig config;
  if (const char* webview = std::getenv("WEBVIEW2_USER_DATA_FOLDER"); webview && *webview)
    config.webview_data_dir = webview;
  else
    config.webview_data_dir = data_dir_base() + "/dev.local.dalemark";
  config.close_refusal = []() -> std::optional<std::string> {
    if (auto job = busy_job()) return close_refusal_text(*job);
    return std::nullopt;
  };
  static Window window(std::move(config));
  static Router router(
      state, AppHandle{&window.events(), [](int code) { window.request_exit(code); }, &window.desktop()});
  register_all_commands(router);
  window.set_dispatch([](std::string_view name, std::string body, std::function<void(Reply)> done) {
    return router.dispatch(name, std::move(body), std::move(done));
  });

  auto context = app_context_on_big_stack();
  if (!context) stop_start_up(context.error());
  if (auto opened = window.init(); !opened) stop_start_up(opened.error());
  log_line("startup", "built");

  int code = window.run();
  // Running jobs and pool threads end with the process; nothing waits for them.
  std::fflush(stderr);
  std::_Exit(code);
}
