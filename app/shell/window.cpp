#include "app/shell/window.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "app/shell/context.h"
#include "app/shell/sizing.h"
#include "app/shell/window_impl.h"
#include "core/base/log.h"

namespace kv::app {

namespace {

constexpr WindowSpec spec;
// The address run loads, joined from the spec's label and page.
const std::string page_uri = fmt::format("app://{}/{}", spec.label, spec.page);
const std::string window_title(spec.title);

// Fits the window to the monitor it is on, centres it and shows it.
void setup_main_window(Window::Impl* impl) {
  log_line("startup", "setup");
  GtkWindow* window = GTK_WINDOW(impl->window);
  if (!window) return;

  // Realizing creates the GdkWindow before it is shown, so its monitor can be asked for. Failing
  // that the primary monitor is used, and with neither the window keeps its default size.
  gtk_widget_realize(impl->window);
  GdkDisplay* display = gtk_widget_get_display(impl->window);
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* gdk = gtk_widget_get_window(impl->window))
    monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);

  if (monitor) {
    // GDK reports the work area in logical pixels already; the physical one is that times the scale.
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    double scale = gdk_monitor_get_scale_factor(monitor);
    LogicalSize work = logical_work_area(area.width * scale, area.height * scale, scale);
    LogicalSize size = window_size_for(work);
    // The logical size is rounded to whole pixels: a 1920x1080 work area at scale 2 gives
    // 1632x918.
    int w = static_cast<int>(std::lround(size.width));
    int h = static_cast<int>(std::lround(size.height));
    // The minimum gives way where the work area itself is smaller, so the window still fits the screen.
    GdkGeometry hints{};
    hints.min_width = std::min(static_cast<int>(spec.min.width), w);
    hints.min_height = std::min(static_cast<int>(spec.min.height), h);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_resize(window, w, h);
    // Centres the window in the work area, offset by its origin: area 0,0 1920x1080 with a
    // 1632x918 window moves it to 144,81.
    gtk_window_move(window, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
    log_line("window", window_size_text(work, scale, size));
  }
  gtk_widget_show_all(impl->window);
  log_line("startup", "window shown");
}

// Tests drive the page through a script evaluated once it has loaded (only with the test hooks on).
void run_test_page_script(WebKitWebView* view) {
  const char* hooks = std::getenv("KORVELUND_TEST_HOOKS");
  const char* script = std::getenv("KORVELUND_TEST_PAGE_SCRIPT");
  // Runs only when KORVELUND_TEST_HOOKS is exactly "1" and the script variable is non-empty.
  // Because on_load_changed calls it, it runs again on every finished load.
  if (!hooks || std::string_view(hooks) != "1" || !script || !*script) return;
  webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) log_line("startup", "page load Started");
  if (event == WEBKIT_LOAD_FINISHED) {
    log_line("startup", "page load Finished");
    run_test_page_script(view);
  }
}

bool is_app_page(const char* uri) {
  std::string_view u = uri ? uri : "";
  return u.starts_with("app://main/");
}

void open_externally(const char* uri) {
  // The address is passed as one argument with no shell in between. A spawn failure goes unnoticed
  // because no error is collected.
  const gchar* argv[] = {"xdg-open", uri, nullptr};
  g_spawn_async(
      nullptr, const_cast<gchar**>(argv), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      nullptr, nullptr, nullptr, nullptr);
}

// The page stays on the app scheme; web links the user follows open in the system's browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  // FALSE leaves other decision types, such as responses, to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_page(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  std::string_view u = uri ? uri : "";
  bool web = u.starts_with("https://") || u.starts_with("http://") || u.starts_with("mailto:");
  // New-window requests, link clicks and user gestures count as the user's doing. A script that
  // redirects to an https page is ignored and opened nowhere.
  bool by_user =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
      webkit_navigation_action_is_user_gesture(action);
  if (web && by_user) open_externally(uri);
  // TRUE because every path from here on has already decided.
  return TRUE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  // Without close_refusal, or when it returns none, delete-event goes on and the window is
  // destroyed.
  if (!impl->config.close_refusal) return FALSE;
  auto refusal = impl->config.close_refusal();
  if (!refusal) return FALSE;
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(widget), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", refusal->c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), window_title.c_str());
  // The dialog destroys itself on OK, and returning TRUE keeps the main window open.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
  return TRUE;
}

// The pointers are cleared so that run_script and exit_loop calls arriving later find no view or
// window. page_shown going false makes emit drop further events, and quitting the loop lets run
// return.
void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  impl->window = nullptr;
  impl->view = nullptr;
  impl->page_shown = false;
  gtk_main_quit();
}

struct Script {
  Window::Impl* impl;
  std::string text;
};

gboolean run_script(gpointer data) {
  auto* s = static_cast<Script*>(data);
  // A script queued before the window was destroyed is dropped here.
  if (s->impl->view)
    webkit_web_view_evaluate_javascript(s->impl->view, s->text.data(), static_cast<gssize>(s->text.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

struct ExitRequest {
  Window::Impl* impl;
  int code;
};

gboolean exit_loop(gpointer data) {
  auto* e = static_cast<ExitRequest*>(data);
  // The code is stored before the loop ends so that run returns it.
  e->impl->exit_code = e->code;
  if (e->impl->window)
    gtk_widget_destroy(e->impl->window);  // on_destroy ends the loop
  else
    gtk_main_quit();
  return G_SOURCE_REMOVE;
}

std::string js_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

// Builds a call of window.__dmkEmit(event, payload) guarded so it does nothing until the page
// defines the function; an empty json is sent as null.
void PageEvents::emit(std::string_view event, std::string_view json) {
  // Read on the calling thread, which is why page_shown is atomic.
  if (!impl->page_shown) return;
  // The payload is JSON written by the back end, which is also a valid script expression.
  std::string script = "window.__dmkEmit&&window.__dmkEmit(" + js_string(event) + "," +
                       std::string(json.empty() ? std::string_view("null") : json) + ")";
  // Runs at once on the GTK thread and is queued from any other; the notify deletes the Script
  // after run_script.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_script, new Script{impl, std::move(script)},
                             [](gpointer d) { delete static_cast<Script*>(d); });
}

// Impl lives on the heap, so the pointer handed to events and desktop stays valid for the Window's
// whole life.
Window::Window(WindowConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->events.impl = impl_.get();
  impl_->desktop = desktop_services(impl_.get());
}

Window::~Window() = default;

void Window::set_dispatch(DispatchFn dispatch) {
  impl_->config.dispatch = std::move(dispatch);
}

EventSink& Window::events() {
  return impl_->events;
}

DesktopServices& Window::desktop() {
  return impl_->desktop;
}

// Queued rather than run directly so any thread may call it; the notify frees the ExitRequest.
void Window::request_exit(int code) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, exit_loop, new ExitRequest{impl_.get(), code},
                             [](gpointer d) { delete static_cast<ExitRequest*>(d); });
}

std::expected<void, std::string> Window::init() {
  g_set_prgname("korvelund");
  // gtk_init_check fails instead of aborting when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  gboolean dark = FALSE;
  gchar* theme = nullptr;
  // Reads the system's dark preference and theme name once. The name comes back as a copy that is
  // freed below, and a missing name falls back to "Adwaita".
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name",
               &theme, nullptr);
  impl_->initial_dark = dark;
  impl_->initial_theme = theme ? theme : "Adwaita";
  g_free(theme);
  return {};
}

int Window::run() {
  Impl* impl = impl_.get();
  WebKitWebContext* context = nullptr;
  // With a data folder, storage goes there and the cache into its cache subfolder; an empty one
  // uses WebKit's defaults.
  if (!impl->config.webview_data_dir.empty()) {
    std::string cache = impl->config.webview_data_dir + "/cache";
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", impl->config.webview_data_dir.c_str(),
                                        "base-cache-directory", cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else {
    context = webkit_web_context_new();
  }
  // Registered before the view exists, so the page's first request already finds the scheme.
  register_app_scheme(context, impl);

  impl->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  // The view holds the context from here on, so this reference is released.
  g_object_unref(context);

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl->window), window_title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl->window), static_cast<int>(spec.initial.width),
                              static_cast<int>(spec.initial.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(spec.min.width);
  hints.min_height = static_cast<int>(spec.min.height);
  // Minimum size until setup_main_window replaces it with one fitted to the monitor.
  gtk_window_set_geometry_hints(GTK_WINDOW(impl->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));

  g_signal_connect(impl->view, "load-changed", G_CALLBACK(on_load_changed), impl);
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl);
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(on_delete), impl);
  g_signal_connect(impl->window, "destroy", G_CALLBACK(on_destroy), impl);
  // Installed after the window and view exist, since it connects signals on them.
  install_desktop_services(impl);

  setup_main_window(impl);
  // Logs once, when the loop first goes idle after the startup work queued so far.
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer) -> gboolean {
        log_line("startup", "event loop ready");
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  // Set before the load starts. From here, events reach the view, where the guard in emit makes
  // them no-ops until the page defines its handler.
  impl->page_shown = true;
  webkit_web_view_load_uri(impl->view, page_uri.c_str());
  gtk_main();
  // Runs after the loop ends. The returned code is the one request_exit stored, else 0.
  remove_desktop_services();
  return impl->exit_code;
}

}  // namespace kv::app
