// Test support for the app suite: a private temporary folder, captured stderr, saved environment.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kv::test {

// Makes a fresh folder under the system temp dir and removes it, with everything in it, on
// destruction.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so the template is copied into a writable buffer
    // ending in NUL.
    std::string templ = (std::filesystem::temp_directory_path() / "kv-app-XXXXXX").string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // If mkdtemp fails, path_ stays empty and the destructor removes nothing.
    path_ = mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    // Errors from remove_all go into ec, so the destructor cannot throw.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins with a slash: fixture / "a/b" gives path_ + "/a/b".
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void write_text(const std::string& path, const std::string& text) {
  // Creates any missing parent folders first.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends fd 2 into a file for the capture's life.
class StderrCapture {
 public:
  // The file lives in the capture's own TempDir.
  StderrCapture() {
    file_ = dir_ / "stderr";
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Keeps a copy of the real stderr so it can be put back.
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // Restores stderr before reading, so later writes go to the real stderr and the file holds only
  // what came before.
  std::string text() {
    restore();
    return read_text(file_);
  }

 private:
  void restore() {
    // saved_ is -1 once restored, so a second restore does nothing, as when the destructor runs
    // after text().
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }
  TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

// Sets variables for a test and puts the old values back afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, std::optional<std::string> value) {
    // Only the first set of a name records its value, so the destructor puts back the value from
    // before the guard, however many sets followed.
    if (!saved_.count(name)) {
      const char* old = ::getenv(name.c_str());
      // A variable that was unset is recorded as nullopt and is unset again on restore.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kv::test
