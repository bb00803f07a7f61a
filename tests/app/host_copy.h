// Test support: the real test host run from a copy in a folder of its own (so that files beside the
// executable, and the executable itself, belong to the test), called over loopback.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace kv::test {

class HostCopy {
 public:
  // Copies the host to `folder`/korvelund-test-host and starts it with a private data folder, through
  // `runner` when given (such as setpriv with its arguments, the first naming it by its full path).
  HostCopy(const std::string& host_bin, const std::string& folder, const std::string& data_dir,
           const std::vector<std::string>& runner = {})
      : bin_(folder + "/korvelund-test-host"), err_(folder + "/host.err") {
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(host_bin, bin_, std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> args = runner;
    for (const auto& a : {bin_, std::string("--data-dir"), data_dir}) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char c;
    while (pid_ > 0 && line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) line += c;
    ::close(out[0]);
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))"))) {
      port_ = std::stoi(m[1]);
      token_ = m[2];
    }
  }
  ~HostCopy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_exit();
    }
  }

  bool ok() const { return port_ > 0; }
  const std::string& binary() const { return bin_; }
  const std::string& stderr_file() const { return err_; }

  std::string call(const std::string& command, const std::string& body = "{}") {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    auto res = client.Post(("/ipc/" + command).c_str(), {{"X-Token", token_}}, body, "application/json");
    return res ? res->body : std::string("no answer");
  }
  // Waits for the host to end by itself; its exit status, or -1.
  int wait_exit() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string bin_, err_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

}  // namespace kv::test
