// The app:// scheme: the built-in page files, POST /ipc/<command> answered by the router on its pools,
// and POST /shell/<call> for the window's own services.
#include <libsoup/soup.h>

#include <memory>

#include <fmt/format.h>

#include "app/shell/assets.h"
#include "app/shell/window_impl.h"

namespace kv::app {

namespace {

// Status-line text for the codes this file sends; any other code, such as 500, reads "Error".
const char* reason_of(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Error";
  }
}

// One command request while its body is read. It travels as a raw pointer through each
// asynchronous read and is taken back into a unique_ptr, so whichever step ends the chain frees
// it. That releases the stream and the request reference.
struct Pending {
  WebKitURISchemeRequest* request = nullptr;  // one reference held
  Window::Impl* impl = nullptr;
  std::string name;
  bool shell_call = false;
  GInputStream* source = nullptr;  // the request body, read in chunks up to the cap
  std::string body;
  std::unique_ptr<char[]> chunk;
  ~Pending() {
    if (source) g_object_unref(source);
    if (request) g_object_unref(request);
  }
};

// Size of each read and of the buffer kept in chunk; the body itself grows over several reads up
// to kMaxBodyBytes.
constexpr gsize kBodyChunk = 64 * 1024;

// A router reply on its way back to the GTK thread.
struct Finish {
  // Holds a reference of its own, taken in done and released by drop_finish.
  WebKitURISchemeRequest* request;
  // Shared by every Finish of one command and by run_command's 404 path, so the request is
  // finished once; any later reply is dropped.
  std::shared_ptr<bool> answered;  // GTK thread only
  Reply reply;
};

// Json and Bytes replies answer 200 with their content type; an Error reply answers 400 with its
// text as the body.
gboolean finish_on_gtk_thread(gpointer data) {
  auto* f = static_cast<Finish*>(data);
  if (!*f->answered) {
    *f->answered = true;
    switch (f->reply.kind) {
      case Reply::Kind::Json:
        finish_request(f->request, 200, "application/json", std::move(f->reply.body));
        break;
      case Reply::Kind::Bytes:
        finish_request(f->request, 200, "application/octet-stream", std::move(f->reply.body));
        break;
      case Reply::Kind::Error:
        finish_request(f->request, 400, "text/plain; charset=utf-8", std::move(f->reply.body));
        break;
    }
  }
  return G_SOURCE_REMOVE;
}

// Destroy notify of the invoked callback: it runs once the callback has run, whether or not that
// answered, and drops the reference done took.
void drop_finish(gpointer data) {
  auto* f = static_cast<Finish*>(data);
  g_object_unref(f->request);
  delete f;
}

// Shell calls go to the window's own handler. Every other name goes to the dispatch function,
// which may answer through done at once or later from another thread.
void run_command(std::unique_ptr<Pending> p, std::string body) {
  if (p->shell_call) {
    handle_shell_call(p->impl, p->request, p->name, std::move(body));
    return;
  }
  auto answered = std::make_shared<bool>(false);
  WebKitURISchemeRequest* request = p->request;
  auto done = [request, answered](Reply reply) {
    g_object_ref(request);
    // Runs at once when called on the GTK thread, else queued to it: WebKit objects live there.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, finish_on_gtk_thread,
                               new Finish{request, answered, std::move(reply)}, drop_finish);
  };
  // A missing dispatch function counts as an unknown command.
  bool known = p->impl->config.dispatch && p->impl->config.dispatch(p->name, std::move(body), done);
  // answered is checked because done may already have run synchronously on this thread. A reply
  // queued from another thread after the 404 finds answered set and is dropped.
  if (!known && !*answered) {
    *answered = true;
    finish_request(request, 404, "text/plain; charset=utf-8", "command " + p->name + " not found");
  }
}

void read_next_chunk(std::unique_ptr<Pending> p);

void on_chunk_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* error = nullptr;
  // n is the number of bytes read: 0 at end of stream, negative with error set.
  gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (error) {
    std::string message = std::string("cannot read the request: ") + error->message;
    g_error_free(error);
    finish_request(p->request, 400, "text/plain; charset=utf-8", std::move(message));
    return;
  }
  // End of stream: the whole body is handed on and p moves into run_command.
  if (n == 0) {
    g_input_stream_close(p->source, nullptr, nullptr);
    std::string body = std::move(p->body);
    run_command(std::move(p), std::move(body));
    return;
  }
  // An oversized body is refused as soon as it passes the cap, not after it was read whole.
  if (p->body.size() + static_cast<gsize>(n) > kMaxBodyBytes) {
    g_input_stream_close(p->source, nullptr, nullptr);
    finish_request(
        p->request, 400, "text/plain; charset=utf-8",
        fmt::format("invalid args for command `{}`: the body is more than {} bytes", p->name, kMaxBodyBytes));
    return;
  }
  // Only the n bytes actually read are appended; the same buffer is reused by the next read.
  p->body.append(p->chunk.get(), static_cast<size_t>(n));
  read_next_chunk(std::move(p));
}

void read_next_chunk(std::unique_ptr<Pending> p) {
  // source and chunk are copied out first because p.release() is an argument of the same call and
  // argument order is unspecified, so p could already be empty when they are read.
  GInputStream* source = p->source;
  char* chunk = p->chunk.get();
  g_input_stream_read_async(source, chunk, kBodyChunk, G_PRIORITY_DEFAULT, nullptr, on_chunk_read,
                            p.release());
}

void read_body_then_run(std::unique_ptr<Pending> p) {
  p->source = webkit_uri_scheme_request_get_http_body(p->request);
  // A request without a body stream runs with an empty body.
  if (!p->source) {
    run_command(std::move(p), "");
    return;
  }
  p->chunk = std::make_unique<char[]>(kBodyChunk);
  read_next_chunk(std::move(p));
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  // G_URI_FLAGS_ENCODED keeps percent escapes in the path as sent. An unparsable URI leaves host
  // and path empty, which ends in the 404 below.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  std::string path = uri ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  const char* m = webkit_uri_scheme_request_get_http_method(request);
  // A request that reports no method is treated as GET.
  std::string_view method = m ? m : "GET";

  if (host != "main") {
    finish_request(request, 404, "text/plain; charset=utf-8", "not found");
    return;
  }
  std::string_view p = path;
  bool ipc = p.starts_with("/ipc/");
  bool shell = p.starts_with("/shell/");
  if (ipc || shell) {
    if (method != "POST") {
      finish_request(request, 405, "text/plain; charset=utf-8", "commands are sent with POST");
      return;
    }
    auto pending = std::make_unique<Pending>();
    pending->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    pending->impl = impl;
    pending->shell_call = shell;
    // The name is what follows the prefix: /ipc/scan gives "scan" after 5 characters, /shell/zoom
    // gives "zoom" after 7; further slashes stay in the name.
    pending->name = std::string(p.substr(ipc ? 5 : 7));
    read_body_then_run(std::move(pending));
    return;
  }
  // Every other path is a built-in file, and asset_bytes' error text becomes the 404 body.
  auto file = asset_bytes(path);
  if (!file) {
    finish_request(request, 404, "text/plain; charset=utf-8", file.error());
    return;
  }
  // An empty path or "/" is given the content type of /index.html.
  finish_request(request, 200, content_type_of(path.empty() || path == "/" ? "/index.html" : path),
                 std::move(*file));
}

}  // namespace

void finish_request(WebKitURISchemeRequest* request, unsigned status, std::string_view content_type,
                    std::string body) {
  // The body moves to the heap and the GBytes owns it. Its free function deletes the string when
  // the last reference to the bytes goes, which can be after this function returns, while WebKit
  // still reads the stream.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer s) { delete static_cast<std::string*>(s); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, reason_of(status));
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // Every reply, built-in files and command answers alike, carries no-store and the page's content
  // security policy.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(page_csp).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The local references go once the request is finished; the stream keeps the bytes alive for as
  // long as it is read.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void register_app_scheme(WebKitWebContext* context, Window::Impl* impl) {
  webkit_web_context_register_uri_scheme(context, "app", on_app_request, impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
}

}  // namespace kv::app
