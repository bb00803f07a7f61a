// The real test host on loopback for app tests: a private data folder, /ipc/ calls, /events capture;
// optionally inside a private mount namespace with tmpfs mounts and a FUSE file system that never answers.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/support.h"

extern char** environ;

namespace kv::test {

using namespace std::chrono_literals;

inline std::string host_binary() {
  if (const char* bin = std::getenv("KV_TEST_HOST")) return bin;
#ifdef KV_TEST_HOST_BIN
  return KV_TEST_HOST_BIN;
#else
  return {};
#endif
}

// Mounts made for the host alone, in a mount namespace of its own; the folders must exist.
struct HostMounts {
  std::vector<std::string> tmpfs;  // an empty tmpfs on each
  std::string hung_fuse;           // a FUSE mount whose server never reads a request (empty: none)
};

class Host {
 public:
  explicit Host(std::vector<std::string> extra = {}, std::optional<HostMounts> mounts = std::nullopt) {
    const std::string bin = host_binary();
    if (bin.empty() || ::access(bin.c_str(), X_OK) != 0) {
      skip_reason_ = "the test host was not built at " + bin;
      return;
    }
    if (mounts && ::geteuid() != 0) {
      skip_reason_ = "private mounts need root";
      return;
    }
    int out[2];
    if (::pipe(out) != 0) return;
    std::vector<std::string> args{bin, "--data-dir", data_dir()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string err = tmp_ / "stderr";
    // Everything the child needs is made before fork: after it, only system calls run.
    constexpr int kFuseFd = 100;
    const std::string fuse_opts = "fd=" + std::to_string(kFuseFd) + ",rootmode=40000,user_id=0,group_id=0";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(e, 2);
      if (mounts) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        for (const auto& m : mounts->tmpfs)
          if (::mount("tmpfs", m.c_str(), "tmpfs", 0, "size=16m") != 0) ::_exit(77);
        if (!mounts->hung_fuse.empty()) {
          int fd = ::open("/dev/fuse", O_RDWR);
          if (fd < 0 || ::dup2(fd, kFuseFd) < 0) ::_exit(77);
          ::close(fd);
          if (::mount("kvhung", mounts->hung_fuse.c_str(), "fuse.kvhung", MS_NOSUID | MS_NODEV,
                      fuse_opts.c_str()) != 0)
            ::_exit(77);
        }
      }
      ::execve(bin.c_str(), argv.data(), environ);
      ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      return;
    }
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
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        skip_reason_ = "a private mount namespace with tmpfs and FUSE mounts was refused";
    }
    if (skip_reason_.empty()) skip_reason_ = "the test host did not start: " + log();
  }
  ~Host() {
    stop_events();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& skip_reason() const { return skip_reason_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // A path as the host sees it, inside its own mount namespace.
  std::string inside(const std::string& path) const {
    return "/proc/" + std::to_string(pid_) + "/root" + path;
  }
  std::string data_dir() const { return tmp_ / "data"; }
  std::string log() const { return read_text(tmp_ / "stderr"); }

  // {status, body} of a POST with the body exactly as given; status 0 when nothing answered.
  std::pair<int, std::string> post_raw(const std::string& command, const std::string& body) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    c.set_write_timeout(30, 0);
    auto res = c.Post(("/ipc/" + command).c_str(), {{"X-Token", token_}}, body, "application/json");
    if (!res) return {0, "no answer"};
    return {res->status, res->body};
  }
  // {ok, body}: ok is false for a refused command (its message is the body).
  std::pair<bool, std::string> call(const std::string& command,
                                    const nlohmann::json& args = nlohmann::json::object()) {
    auto [status, body] = post_raw(command, args.dump());
    return {status == 200, status == 0 ? "no answer" : body};
  }
  nlohmann::json call_json(const std::string& command,
                           const nlohmann::json& args = nlohmann::json::object()) {
    auto [ok, body] = call(command, args);
    EXPECT_TRUE(ok) << command << ": " << body;
    return ok ? nlohmann::json::parse(body) : nlohmann::json();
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
                events_.push_back(nlohmann::json::parse(record.substr(27)));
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
  std::optional<nlohmann::json> wait_event(const std::function<bool(const nlohmann::json&)>& match,
                                           std::chrono::seconds limit = 20s) {
    std::unique_lock lock(lock_);
    std::optional<nlohmann::json> found;
    changed_.wait_for(lock, limit, [&] {
      for (const nlohmann::json& e : events_)
        if (match(e)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<nlohmann::json> events_of(uint64_t id) {
    std::lock_guard g(lock_);
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& e : events_)
      if (e["scanId"] == id) out.push_back(e);
    return out;
  }

  // Polls a command until the answer satisfies `want`, bounded in time.
  nlohmann::json poll(const std::string& command, const std::function<bool(const nlohmann::json&)>& want,
                      const nlohmann::json& args = nlohmann::json::object()) {
    nlohmann::json last;
    for (int i = 0; i < 200; ++i) {
      last = call_json(command, args);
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
  std::string skip_reason_;
  std::thread events_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> connected_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> events_;
};

// The final progress event of scan `id`.
inline auto done_of(uint64_t id) {
  return [id](const nlohmann::json& e) { return e["scanId"] == id && e["done"] == true; };
}

// Scans `root` (the host listening for events) and waits for the end: the scan id, 0 when it failed.
inline uint64_t wait_scanned(Host& host, const std::string& root) {
  nlohmann::json started = host.call_json("start_scan", {{"path", root}});
  if (!started.is_object()) return 0;
  const uint64_t id = started["scanId"];
  return host.wait_event(done_of(id)) ? id : 0;
}

}  // namespace kv::test
