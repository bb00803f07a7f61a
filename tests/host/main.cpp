// korvelund-test-host [--port N] [--data-dir DIR] [program switches...]
// Prints "http://127.0.0.1:<port>/?token=<token>" as its first line, then serves until killed.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/commands/registry.h"
#include "app/log.h"
#include "app/options.h"
#include "app/router.h"
#include "app/startup.h"
#include "app/state.h"
#include "host.h"

int main(int argc, char** argv) {
  kv::ms_since_start();
  {
    // As the program does: the update helper comes before every other step.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (auto hand_over = kv::app::update_helper_call(args)) {
      (void)kv::app::update_helper_main(*hand_over);
      return 0;
    }
  }
  // A closed pipe on a client socket or on stderr must not end the host.
  ::signal(SIGPIPE, SIG_IGN);

  int port = 0;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--data-dir" && i + 1 < argc) {
      ::setenv("KORVELUND_DATA_DIR", argv[++i], 1);
    } else {
      rest.push_back(std::move(a));
    }
  }

  kv::app::AppState state(kv::app::parse_launch_options(rest));
  kv::host::EventHub hub;
  kv::host::Host* host_ptr = nullptr;
  kv::app::AppHandle app;
  app.events = &hub;
  app.request_exit = [&host_ptr](int) {
    if (host_ptr) host_ptr->stop();
  };
  kv::app::DesktopServices desktop = kv::host::recording_desktop();
  app.desktop = &desktop;
  kv::app::Router router(state, app);
  kv::app::register_all_commands(router);

  std::string token = kv::host::random_token();
  kv::host::Host host(router, hub, token);
  host_ptr = &host;
  auto bound = host.bind(port);
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().c_str());
    return 1;
  }
  std::printf("http://127.0.0.1:%d/?token=%s\n", *bound, token.c_str());
  std::fflush(stdout);
  host.serve();
  return 0;
}
