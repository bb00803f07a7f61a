// The test host: the command router and the page files on 127.0.0.1 behind a random token, for
// browser tests. POST /ipc/<command>, GET page files, GET /events (server-sent events).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "app/router.h"

namespace kv::host {

// Events of the router fanned out to every open /events stream.
class EventHub : public app::EventSink {
 public:
  struct Subscriber {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::string> queue;  // whole SSE records
    bool closed = false;
  };

  void emit(std::string_view event, std::string_view json) override;
  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& s);
  void close_all();

 private:
  std::mutex lock_;
  std::set<std::shared_ptr<Subscriber>> subscribers_;
};

// One SSE record: "event: <name>\ndata: <json>\n\n" (line breaks inside data split into data lines).
std::string sse_record(std::string_view event, std::string_view json);

// A random 128-bit token as 32 lower-case hex digits.
std::string random_token();

// The host has no window: with the test hooks on, a drag's file addresses go to the file named by
// KORVELUND_TEST_DRAG_LOG as one line "drag <uri> <uri>..."; otherwise "找不到視窗".
app::DesktopServices recording_desktop();

struct HostOptions {
  int port = 0;  // 0: any free port
};

class Host {
 public:
  explicit Host(app::Router& router, EventHub& hub, std::string token);
  ~Host();
  // Binds 127.0.0.1; answers the port or an error message.
  std::expected<int, std::string> bind(int port);
  // Serves until stop(); blocks.
  void serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::host
