// Inside the window: the state shared by the window, its app:// scheme handler and its dialogs.
// Everything here is touched on the GTK thread only, except where a member says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/window.h"

namespace kv::app {

struct PageEvents : EventSink {
  Window::Impl* impl = nullptr;
  void emit(std::string_view event, std::string_view json) override;
};

// The drag in progress, from its start to its end.
struct DragState {
  std::vector<std::string> uris;
  bool failed = false;  // no target took the drop
};

struct Window::Impl {
  WindowConfig config;
  PageEvents events;
  DesktopServices desktop;
  DragState drag;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int exit_code = 0;
  bool initial_dark = false;  // the system's theme preference and name, restored by set_theme(null)
  std::string initial_theme;
  std::atomic<bool> page_shown{false};  // read from any thread
};

// File drags handed to the GTK thread; "找不到視窗" while no page is shown.
DesktopServices desktop_services(Window::Impl* impl);
// Connects the window's drag signals and makes the GTK clipboard the process's clipboard writer.
void install_desktop_services(Window::Impl* impl);
// Back to no writer once the main loop is gone.
void remove_desktop_services();

// Registers the app scheme on the context (before any view uses it).
void register_app_scheme(WebKitWebContext* context, Window::Impl* impl);

// One finished reply of the scheme: status, content type and bytes.
void finish_request(WebKitURISchemeRequest* request, unsigned status, std::string_view content_type,
                    std::string body);

// Shell calls of the page, answered on the GTK thread: dialogs, theme, zoom.
void handle_shell_call(Window::Impl* impl, WebKitURISchemeRequest* request, std::string_view op,
                       std::string body);

}  // namespace kv::app
