// The window's own services for the page: native folder, open and save dialogs, theme and zoom.
// Only these calls exist; anything else the page asks of the window is refused.
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "app/shell/window_impl.h"

namespace kv::app {

namespace {

using nlohmann::json;

std::string dump(const json& j) {
  // Dumps compactly; invalid UTF-8, which a file name can hold, is replaced rather than throwing,
  // so a reply is still sent.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void reply_json(WebKitURISchemeRequest* request, const json& value) {
  finish_request(request, 200, "application/json", dump(value));
}

// Status 400 with the message as plain text; the page's bridge rejects the call with that text.
void reply_refused(WebKitURISchemeRequest* request, std::string message) {
  finish_request(request, 400, "text/plain; charset=utf-8", std::move(message));
}

// A missing key or a value of another type reads as an empty string, which callers treat as not
// given.
std::string text_of(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; a missing key, the string "true" or a number all read as false.
bool flag_of(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Each object in "filters" becomes one GTK filter; entries that are not objects and extensions
// that are not strings are skipped.
void add_filters(GtkFileChooser* chooser, const json& args) {
  auto it = args.find("filters");
  if (it == args.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string name = text_of(f, "name");
    if (!name.empty()) gtk_file_filter_set_name(filter, name.c_str());
    auto exts = f.find("extensions");
    if (exts != f.end() && exts->is_array()) {
      for (const auto& e : *exts) {
        if (!e.is_string()) continue;
        std::string ext = e.get<std::string>();
        // Extensions are given without the dot: "csv" becomes the pattern "*.csv", and "*" stays
        // the match-all pattern.
        gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

bool theme_installed(const std::string& name) {
  // These three ship inside GTK, so no theme folder exists for them.
  if (name == "Adwaita" || name == "Adwaita-dark" || name == "HighContrast") return true;  // built into GTK
  // A theme counts as installed when some data folder holds NAME/gtk-3.0: the user's data dir,
  // ~/.themes, then each system data dir.
  std::vector<std::string> roots = {std::string(g_get_user_data_dir()) + "/themes",
                                    std::string(g_get_home_dir()) + "/.themes"};
  for (const gchar* const* d = g_get_system_data_dirs(); *d; ++d)
    roots.push_back(std::string(*d) + "/themes");
  for (const auto& r : roots)
    if (g_file_test((r + "/" + name + "/gtk-3.0").c_str(), G_FILE_TEST_IS_DIR)) return true;
  return false;
}

// The light or dark variant of the user's theme, else GTK's own.
std::string themed_name(const std::string& base, bool dark) {
  // Strips a trailing "-dark" (5 characters) to get the light name: from "Arc-dark", asking for
  // dark looks for "Arc-dark" and light for "Arc", falling back to the matching Adwaita when
  // absent.
  std::string light = base.ends_with("-dark") ? base.substr(0, base.size() - 5) : base;
  std::string wanted = dark ? light + "-dark" : light;
  if (theme_installed(wanted)) return wanted;
  return dark ? "Adwaita-dark" : "Adwaita";
}

struct DialogCall {
  WebKitURISchemeRequest* request;
  bool multiple;
};

// Runs when the dialog answers: a cancel, or an accept with no file name, replies null, and
// multiple replies an array of paths. It then drops the request reference taken in show_dialog,
// the call and the dialog itself.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (call->multiple) {
      result = json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n; n = n->next) result.push_back(static_cast<const char*>(n->data));
      g_slist_free_full(names, g_free);
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      result = name;
      g_free(name);
    }
  }
  reply_json(call->request, result);
  g_object_unref(call->request);
  delete call;
  g_object_unref(dialog);
}

void show_dialog(Window::Impl* impl, WebKitURISchemeRequest* request, const json& args, bool save) {
  // Folder choice and multi-select apply to open only; a save dialog ignores both flags.
  bool directory = !save && flag_of(args, "directory");
  bool multiple = !save && flag_of(args, "multiple");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_of(args, "title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), GTK_WINDOW(impl->window), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  // GTK asks before replacing an existing file, so an accepted save path is one the user agreed to
  // overwrite.
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, args);

  std::string start = text_of(args, "defaultPath");
  // Without a start folder GTK opens on "Recent", which is empty for most people here.
  if (start.empty() && !save) gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  if (!start.empty()) {
    // A save start path is split into folder and file name; a relative one only presets the name,
    // in whatever folder GTK opens.
    if (save) {
      gchar* base = g_path_get_basename(start.c_str());
      if (g_path_is_absolute(start.c_str())) {
        gchar* dir = g_path_get_dirname(start.c_str());
        gtk_file_chooser_set_current_folder(chooser, dir);
        g_free(dir);
      }
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(base);
    } else if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, start.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, start.c_str());
    }
  }
  // The reply comes only from the response handler, after this function returns, so a reference to
  // the request is taken here and released there.
  auto* call = new DialogCall{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void handle_shell_call(Window::Impl* impl, WebKitURISchemeRequest* request, std::string_view op,
                       std::string body) {
  // Parses without exceptions: bad JSON comes back discarded, and an empty body counts as {}.
  json args = json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    reply_refused(request, "shell call " + std::string(op) + ": the arguments are not a JSON object");
    return;
  }
  if (op == "dialog_open" || op == "dialog_save") {
    show_dialog(impl, request, args, op == "dialog_save");
    return;
  }
  if (op == "set_theme") {
    auto theme = args.find("theme");
    // A missing theme is treated like null, meaning follow the system.
    bool is_null = theme == args.end() || theme->is_null();
    if (!is_null && !(theme->is_string() && (*theme == "dark" || *theme == "light"))) {
      reply_refused(request, "set_theme: theme must be \"light\", \"dark\" or null");
      return;
    }
    GtkSettings* settings = gtk_settings_get_default();
    // The web view takes its colour scheme from the theme's name, so the name changes with the choice.
    std::string name = is_null ? impl->initial_theme : themed_name(impl->initial_theme, *theme == "dark");
    gboolean dark = is_null ? impl->initial_dark : *theme == "dark";
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, "gtk-theme-name", name.c_str(),
                 nullptr);
    reply_json(request, nullptr);
    return;
  }
  if (op == "set_zoom") {
    auto factor = args.find("factor");
    // These checks refuse NaN, infinities, zero and negatives; a factor of 1.5 zooms to 150 %.
    if (factor == args.end() || !factor->is_number() || !std::isfinite(factor->get<double>()) ||
        factor->get<double>() <= 0) {
      reply_refused(request, "set_zoom: factor must be a positive number");
      return;
    }
    webkit_web_view_set_zoom_level(impl->view, factor->get<double>());
    reply_json(request, nullptr);
    return;
  }
  // Any other operation name is answered with 404 and its name in the text.
  finish_request(request, 404, "text/plain; charset=utf-8",
                 "shell call " + std::string(op) + " is not allowed");
}

}  // namespace kv::app
