// The desktop window: one GTK window whose web view shows the built-in page from app://main/.
// Commands reach the router through POST /ipc/<name>; events go back through evaluated script.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/router.h"

namespace kv::app {

// Hands one command to the router; false for an unknown name. `done` may run on any thread.
using DispatchFn =
    std::function<bool(std::string_view name, std::string body, std::function<void(Reply)> done)>;

struct WindowConfig {
  DispatchFn dispatch;
  std::string webview_data_dir;  // the web view's own storage; empty: WebKit's per-user default
  // A text when closing the window must wait (a job that would be cut off mid-way); none lets it close.
  std::function<std::optional<std::string>()> close_refusal;
};

class Window {
 public:
  explicit Window(WindowConfig config);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The router's entry, set before run() (the router itself needs events() first).
  void set_dispatch(DispatchFn dispatch);

  // Pushes events to the page; safe from any thread, dropped while no page is shown.
  EventSink& events();
  // File drags out of the window, for the router's AppHandle.
  DesktopServices& desktop();
  // Ends the event loop with `code`; safe from any thread.
  void request_exit(int code);

  // Opens the display; the message when that is not possible.
  std::expected<void, std::string> init();
  // Creates the window, sizes and shows it, loads the page and runs the event loop on this thread.
  // Answers the loop's exit code.
  int run();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::app
