#include "host.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include <fmt/format.h>
#include <httplib.h>

#include "app/shell/assets.h"
#include "platform/launch.h"

namespace kv::host {

namespace {

using namespace std::chrono_literals;

// Lengths are compared first. Then every byte pair is XORed into one accumulator, so the time
// taken does not depend on where the first differing byte lies. Example: "ab" and "ac" leave diff
// = 1 and give false.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Returns the value of the first cookie named exactly name, or an empty string when there is none.
// Example: "a=1; kv_token=abc" gives "abc". "kv_tokenx=abc" does not match, because the byte after
// the name must be '='.
std::string cookie_value(const httplib::Request& req, std::string_view name) {
  std::string header = req.get_header_value("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t end = rest.find(';');
    std::string_view part = rest.substr(0, end);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The size test keeps part[name.size()] in range; "kv_token=" alone still matches and yields
    // an empty value.
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

constexpr std::string_view kCookie = "kv_token";

}  // namespace

// Each line of json becomes its own "data: " line, so a line break in the payload cannot end the
// record early, and a blank line closes the record. Example: "a\nb" gives "data: a\ndata: b\n". An
// empty json still gives one "data: " line.
std::string sse_record(std::string_view event, std::string_view json) {
  std::string out = fmt::format("event: {}\n", event);
  size_t start = 0;
  while (true) {
    size_t nl = json.find('\n', start);
    out += "data: ";
    out += json.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += '\n';
  return out;
}

void EventHub::emit(std::string_view event, std::string_view json) {
  // The record is built once, before any lock is taken, and the same text is queued for every
  // subscriber.
  std::string record = sse_record(event, json);
  // Locks are taken hub first, then subscriber. The stream provider takes only the subscriber
  // lock, so the two cannot wait on each other.
  std::lock_guard guard(lock_);
  for (const auto& s : subscribers_) {
    std::lock_guard g(s->lock);
    s->queue.push_back(record);
    s->wake.notify_one();
  }
}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe() {
  // Shared ownership lets the subscriber outlive its removal from the set while its stream
  // provider still holds it.
  auto s = std::make_shared<Subscriber>();
  std::lock_guard guard(lock_);
  subscribers_.insert(s);
  return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& s) {
  std::lock_guard guard(lock_);
  subscribers_.erase(s);
}

void EventHub::close_all() {
  std::lock_guard guard(lock_);
  for (const auto& s : subscribers_) {
    std::lock_guard g(s->lock);
    // Setting closed wakes each waiting provider, which then ends its stream by returning false.
    s->closed = true;
    s->wake.notify_all();
  }
}

std::string random_token() {
  unsigned char bytes[16];
  size_t got = 0;
  // Loops until all 16 bytes are filled, since one getrandom call may return fewer bytes than
  // asked. Two hex digits per byte give 32 characters.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

struct Host::Impl {
  app::Router& router;
  EventHub& hub;
  std::string token;
  // Set by bind before routes runs; the Host and Origin checks compare against it.
  int port = 0;
  httplib::Server server;

  Impl(app::Router& r, EventHub& h, std::string t) : router(r), hub(h), token(std::move(t)) {}

  bool loopback_host(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    // The Host header must name the bound port exactly, so a Host without a port, or with another
    // name, is refused.
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }

  // Absent is fine (not a browser page); present must be this very origin.
  bool own_origin(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;
    std::string origin = req.get_header_value("Origin");
    return origin == fmt::format("http://127.0.0.1:{}", port) ||
           origin == fmt::format("http://localhost:{}", port);
  }

  // The first source present decides: a wrong X-Token header fails even if the query carries the
  // right token. The cookie is read only when cookie_ok is true, which the command route never
  // passes.
  bool token_given(const httplib::Request& req, bool cookie_ok) const {
    if (req.has_header("X-Token")) return same_secret(req.get_header_value("X-Token"), token);
    if (req.has_param("token")) return same_secret(req.get_param_value("token"), token);
    return cookie_ok && same_secret(cookie_value(req, kCookie), token);
  }

  static void refuse(httplib::Response& res) {
    res.status = 403;
    res.set_content("forbidden", "text/plain; charset=utf-8");
  }

  void routes() {
    // Each open /events stream holds a pool thread while it waits for events, so the pool is sized
    // well above one.
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Bodies over the router's cap are refused while they arrive, as the window does.
    server.set_payload_max_length(app::kMaxBodyBytes);
    // Runs before any route, so a refused request never reaches the router or the hub.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!loopback_host(req) || !own_origin(req)) {
        refuse(res);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Post(R"(/ipc/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      if (!token_given(req, false)) return refuse(res);
      // The promise is move-only, so it is moved into a shared_ptr that the callback can copy.
      std::promise<app::Reply> answer;
      auto reply_future = answer.get_future();
      // The router never blocks this thread; waiting here only holds one of the host's own threads.
      router.dispatch(req.matches[1].str(), req.body,
                      [p = std::make_shared<std::promise<app::Reply>>(std::move(answer))](app::Reply r) {
                        p->set_value(std::move(r));
                      });
      // Blocks this handler thread until the router calls back with the reply.
      app::Reply reply = reply_future.get();
      switch (reply.kind) {
        case app::Reply::Kind::Json:
          res.set_content(reply.body, "application/json");
          break;
        case app::Reply::Kind::Bytes:
          res.set_content(reply.body, "application/octet-stream");
          break;
        case app::Reply::Kind::Error:
          // Router errors become status 400, with the message sent as plain text.
          res.status = 400;
          res.set_content(reply.body, "text/plain; charset=utf-8");
          break;
      }
    });

    server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
      if (!token_given(req, true)) return refuse(res);
      // Subscribing before the response starts means that events emitted from now on are queued
      // for this stream.
      auto sub = hub.subscribe();
      res.set_header("Cache-Control", "no-store");
      res.set_chunked_content_provider(
          "text/event-stream",
          [this, sub, first = true](size_t, httplib::DataSink& sink) mutable {
            if (first) {
              first = false;
              // The first chunk is a comment, so a client can tell the stream is open before any
              // event arrives.
              std::string hello = ": connected\n\n";
              return sink.write(hello.data(), hello.size());
            }
            std::unique_lock lock(sub->lock);
            // A comment now and then finds closed connections.
            sub->wake.wait_for(lock, 15s, [&] { return sub->closed || !sub->queue.empty(); });
            // closed is set by close_all, and returning false ends the chunked response.
            if (sub->closed) return false;
            // A timeout with nothing queued sends a keep-alive comment; otherwise every queued
            // record goes out in one write.
            std::string out = sub->queue.empty() ? std::string(": keep-alive\n\n") : std::string();
            while (!sub->queue.empty()) {
              out += sub->queue.front();
              sub->queue.pop_front();
            }
            // The lock is released before the write, so a slow socket does not hold up emit.
            lock.unlock();
            return sink.write(out.data(), out.size());
          },
          [this, sub](bool) { hub.unsubscribe(sub); });
    });

    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      if (!token_given(req, true)) return refuse(res);
      // The page's later requests (scripts, styles) carry no token: the first load leaves it in a cookie.
      if (req.has_param("token")) {
        // Set only when the token came in the query, as on the first page load; later requests
        // then present the cookie.
        res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, token));
      }
      // "/" serves index.html, and any other path is looked up as given. A missing file answers
      // 404 with the lookup's message.
      std::string path = req.path == "/" ? "/index.html" : req.path;
      auto file = app::asset_bytes(path);
      if (!file) {
        res.status = 404;
        res.set_content(file.error(), "text/plain; charset=utf-8");
        return;
      }
      res.set_header("Content-Security-Policy", std::string(app::page_csp));
      res.set_header("Cache-Control", "no-store");
      res.set_content(std::move(*file), std::string(app::content_type_of(path)));
    });
  }
};

Host::Host(app::Router& router, EventHub& hub, std::string token)
    : impl_(std::make_unique<Impl>(router, hub, std::move(token))) {}

Host::~Host() = default;

std::expected<int, std::string> Host::bind(int port) {
  // A positive port binds exactly that port or gives -1; 0 lets the server choose any free port.
  int bound = port > 0 ? (impl_->server.bind_to_port("127.0.0.1", port) ? port : -1)
                       : impl_->server.bind_to_any_port("127.0.0.1");
  // When an any-port bind fails, the message names port 0.
  if (bound <= 0) return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", port));
  impl_->port = bound;
  // Routes are registered only once the port is known, since their checks use it.
  impl_->routes();
  return bound;
}

void Host::serve() {
  // Blocks until stop is called from another thread.
  impl_->server.listen_after_bind();
}

void Host::stop() {
  // Streams are closed first, so each waiting provider returns false instead of waiting out its 15
  // seconds.
  impl_->hub.close_all();
  impl_->server.stop();
}

app::DesktopServices recording_desktop() {
  app::DesktopServices d;
  d.start_file_drag = [](std::vector<std::string> paths) -> std::expected<void, std::string> {
    const char* hooks = std::getenv("KORVELUND_TEST_HOOKS");
    const char* log = std::getenv("KORVELUND_TEST_DRAG_LOG");
    // KORVELUND_TEST_HOOKS must be exactly "1" and the log path must be non-empty; otherwise the
    // drag fails with the fixed message.
    if (!hooks || std::string_view(hooks) != "1" || !log || !*log) return std::unexpected("找不到視窗");
    std::string line = "drag";
    for (const std::string& p : paths) line += " " + file_uri(p);
    line += "\n";
    // Opened for append and created with mode 0600 if absent, so each drag adds one line after the
    // earlier ones. A failed open or write is not reported.
    int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ssize_t n = ::write(fd, line.data(), line.size());
      (void)n;
      ::close(fd);
    }
    return {};
  };
  return d;
}

}  // namespace kv::host
