// The real test host on loopback for app tests: a private data folder, /ipc/ calls, /events capture.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/support.h"

extern char** environ;

namespace kv::test {

namespace host_detail {
using namespace std::chrono_literals;
using json = nlohmann::json;

inline std::string host_binary() {
  if (const char* bin = std::getenv("KV_TEST_HOST")) return bin;
#ifdef KV_TEST_HOST_BIN
  return KV_TEST_HOST_BIN;
#else
  return {};
#endif
}

// The real test host with a private data folder; stdout's first line gives the address and token.
class Host {
 public:
  explicit Host(std::vector<std::string> extra = {}) {
    const std::string bin = host_binary();
    if (bin.empty() || ::access(bin.c_str(), X_OK) != 0) return;
    int out[2];
    if (::pipe(out) != 0) return;
    std::vector<std::string> args{bin, "--data-dir", data_dir()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string err = tmp_ / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      char c[256];
      ssize_t n = ::read(out[0], c, sizeof c);
      if (n > 0) {
        line.append(c, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    ::close(out[0]);
    std::smatch m;
    line = line.substr(0, line.find('\n'));
    if (std::regex_match(line, m, std::regex(R"(^http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32})$)"))) {
      port_ = std::stoi(m[1]);
      token_ = m[2];
    }
  }
  ~Host() {
    stop_events();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string data_dir() const { return tmp_ / "data"; }
  std::string log() const { return read_text(tmp_ / "stderr"); }

  // {ok, body}: ok is false for a refused command (its message is the body).
  std::pair<bool, std::string> call(const std::string& command, const json& args = json::object()) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    auto res = c.Post(("/ipc/" + command).c_str(), {{"X-Token", token_}}, args.dump(), "application/json");
    if (!res) return {false, "no answer"};
    return {res->status == 200, res->body};
  }
  json call_json(const std::string& command, const json& args = json::object()) {
    auto [ok, body] = call(command, args);
    EXPECT_TRUE(ok) << command << ": " << body;
    return ok ? json::parse(body) : json();
  }

  // Reads /events on a thread of its own until stop_events.
  void listen() {
    events_thread_ = std::thread([this] {
      httplib::Client c("127.0.0.1", port_);
      c.set_read_timeout(30, 0);
      std::string pending;
      c.Get(
          "/events", {{"X-Token", token_}}, [](const httplib::Response& r) { return r.status == 200; },
          [&](const char* data, size_t n) {
            pending.append(data, n);
            for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
              std::string record = pending.substr(0, end);
              pending.erase(0, end + 2);
              if (record.rfind(": connected", 0) == 0) connected_ = true;
              if (record.rfind("event: scan-progress\ndata: ", 0) == 0) {
                std::lock_guard g(lock_);
                events_.push_back(json::parse(record.substr(27)));
                changed_.notify_all();
              }
            }
            std::lock_guard g(lock_);
            changed_.notify_all();
            return !stopping_.load();
          });
    });
    for (int i = 0; i < 500 && !connected_; ++i) std::this_thread::sleep_for(10ms);
  }
  void stop_events() {
    stopping_ = true;
    if (events_thread_.joinable()) {
      // A keep-alive comment comes within 15 s, or the host's end closes the stream.
      if (pid_ > 0) ::kill(pid_, SIGTERM);
      events_thread_.join();
    }
  }
  bool connected() const { return connected_; }

  // Waits for the event that matches, bounded in time.
  std::optional<json> wait_event(const std::function<bool(const json&)>& match,
                                 std::chrono::seconds limit = 20s) {
    std::unique_lock lock(lock_);
    std::optional<json> found;
    changed_.wait_for(lock, limit, [&] {
      for (const json& e : events_)
        if (match(e)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<json> events_of(uint64_t id) {
    std::lock_guard g(lock_);
    std::vector<json> out;
    for (const json& e : events_)
      if (e["scanId"] == id) out.push_back(e);
    return out;
  }

  // Polls a command until the answer satisfies `want`, bounded in time.
  json poll(const std::string& command, const std::function<bool(const json&)>& want) {
    json last;
    for (int i = 0; i < 200; ++i) {
      last = call_json(command);
      if (want(last)) break;
      std::this_thread::sleep_for(50ms);
    }
    return last;
  }

 private:
  TempDir tmp_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
  std::thread events_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> connected_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<json> events_;
};

inline auto done_of(uint64_t id) {
  return [id](const json& e) { return e["scanId"] == id && e["done"] == true; };
}

}  // namespace host_detail

using host_detail::done_of;
using host_detail::Host;
using host_detail::host_binary;

}  // namespace kv::test
