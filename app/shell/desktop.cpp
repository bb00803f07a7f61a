// The window's desktop services: the clipboard writer and file drags out of the window. GTK may only be
// touched on its own thread, so both are handed to the main loop.
#include <cairo.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/log.h"
#include "app/shell/window_impl.h"
#include "platform/clipboard.h"
#include "platform/launch.h"

namespace kv::app {

namespace {

using namespace std::chrono_literals;

struct ClipboardCall {
  std::string text;
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
};
using ClipboardCallPtr = std::shared_ptr<ClipboardCall>;

gboolean set_clipboard(gpointer data) {
  ClipboardCall& call = **static_cast<ClipboardCallPtr*>(data);
  // Text only: with a file list on the clipboard a file manager's paste would copy the files themselves.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), call.text.data(),
                         static_cast<gint>(call.text.size()));
  {
    std::lock_guard g(call.lock);
    call.done = true;
  }
  call.changed.notify_all();
  return G_SOURCE_REMOVE;
}

std::expected<void, std::string> write_clipboard(std::string_view text) {
  if (text.size() > INT_MAX) return std::unexpected("無法寫入剪貼簿");
  auto call = std::make_shared<ClipboardCall>();
  call->text = text;
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, set_clipboard, new ClipboardCallPtr(call),
                             [](gpointer d) { delete static_cast<ClipboardCallPtr*>(d); });
  std::unique_lock l(call->lock);
  // A main loop that does not come back within 2 s is stuck; the command must not hang with it.
  if (!call->changed.wait_for(l, 2s, [&] { return call->done; })) return std::unexpected("無法寫入剪貼簿");
  return {};
}

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

// The picture under the pointer while dragging: the program's treemap glyph on a blue rounded square.
cairo_surface_t* drag_icon() {
  static cairo_surface_t* icon = [] {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
    cairo_t* cr = cairo_create(s);
    rounded_rect(cr, 1, 1, 30, 30, 6);
    cairo_set_source_rgb(cr, 0.15, 0.39, 0.92);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    rounded_rect(cr, 7, 7, 8, 18, 1.5);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.96, 0.62, 0.04);
    rounded_rect(cr, 17, 7, 8, 8, 1.5);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.58, 0.77, 0.99);
    rounded_rect(cr, 17, 17, 8, 8, 1.5);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_set_device_offset(s, -4, -4);
    return s;
  }();
  return icon;
}

struct DragCall {
  Window::Impl* impl;
  std::vector<std::string> paths;
};

bool mouse_button_held(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!window || !pointer) return false;
  GdkModifierType mask{};
  gdk_window_get_device_position(window, pointer, nullptr, nullptr, &mask);
  return mask & GDK_BUTTON1_MASK;
}

gboolean begin_drag(gpointer data) {
  auto* call = static_cast<DragCall*>(data);
  Window::Impl* impl = call->impl;
  // The toplevel is the source: the web view answers drag signals for drags of its own only.
  GtkWidget* source = impl->window;
  if (!source) {
    log("drag", "failed: {}", "the window is closed");
    return G_SOURCE_REMOVE;
  }
  // The reply went through the page first; a button let go meanwhile leaves nothing to drop with.
  if (!mouse_button_held(source)) {
    log("drag", "failed: {}", "the mouse button is no longer held");
    return G_SOURCE_REMOVE;
  }
  impl->drag.uris.clear();
  for (const std::string& p : call->paths) impl->drag.uris.push_back(file_uri(p));
  impl->drag.failed = false;
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  GdkDragContext* context =
      gtk_drag_begin_with_coordinates(source, targets, GDK_ACTION_COPY, 1, nullptr, -1, -1);
  gtk_target_list_unref(targets);
  if (!context) {
    log("drag", "failed: {}", "the pointer could not be taken");
    return G_SOURCE_REMOVE;
  }
  gtk_drag_set_icon_surface(context, drag_icon());
  return G_SOURCE_REMOVE;
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* impl = static_cast<Window::Impl*>(user);
  std::vector<gchar*> uris;
  for (std::string& u : impl->drag.uris) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer user) {
  static_cast<Window::Impl*>(user)->drag.failed = true;
  return FALSE;
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer user) {
  auto* impl = static_cast<Window::Impl*>(user);
  log("drag", "{} item(s): {}", impl->drag.uris.size(), impl->drag.failed ? "Cancel" : "Dropped");
}

}  // namespace

DesktopServices desktop_services(Window::Impl* impl) {
  DesktopServices d;
  d.start_file_drag = [impl](std::vector<std::string> paths) -> std::expected<void, std::string> {
    if (!impl->page_shown) return std::unexpected("找不到視窗");
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, begin_drag, new DragCall{impl, std::move(paths)},
                               [](gpointer d) { delete static_cast<DragCall*>(d); });
    return {};
  };
  return d;
}

void install_desktop_services(Window::Impl* impl) {
  g_signal_connect(impl->window, "drag-data-get", G_CALLBACK(on_drag_data_get), impl);
  g_signal_connect(impl->window, "drag-failed", G_CALLBACK(on_drag_failed), impl);
  g_signal_connect(impl->window, "drag-end", G_CALLBACK(on_drag_end), impl);
  set_clipboard_writer(write_clipboard);
}

void remove_desktop_services() {
  set_clipboard_writer({});
}

}  // namespace kv::app
