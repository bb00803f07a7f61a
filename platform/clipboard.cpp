/*
 * Sends text to a clipboard writer installed from elsewhere. The writer is copied out under a
 * mutex and called after the lock is released, so a slow write never holds it. A test hook can
 * send the text to a file instead.
 */
#include "platform/clipboard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace kv {

namespace {

std::mutex& writer_lock() {
  static std::mutex m;
  return m;
}

ClipboardWriter& writer_slot() {
  static ClipboardWriter w;
  return w;
}

// KORVELUND_TEST_HOOKS=1, a data-folder override and the variable set and not empty.
const char* clipboard_hook() {
  const char* hooks = std::getenv("KORVELUND_TEST_HOOKS");
  // The hook needs three environment settings: the hooks switch set to exactly "1", one of two
  // data-folder overrides non-empty, and a non-empty target file name.
  if (!hooks || std::string_view(hooks) != "1") return nullptr;
  const char* d1 = std::getenv("KORVELUND_DATA_DIR");
  const char* d2 = std::getenv("DALE_MARK_DATA_DIR");
  if (!(d1 && *d1) && !(d2 && *d2)) return nullptr;
  const char* v = std::getenv("KORVELUND_TEST_CLIPBOARD");
  return v && *v ? v : nullptr;
}

}  // namespace

void set_clipboard_writer(ClipboardWriter writer) {
  std::lock_guard g(writer_lock());
  writer_slot() = std::move(writer);
}

std::expected<void, std::string> clipboard_set_text(std::string_view text) {
  if (const char* file = clipboard_hook()) {
    int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("無法寫入剪貼簿");
    // A short write counts as failure; the file is truncated first and created with mode 0600.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) return std::unexpected("無法寫入剪貼簿");
    return {};
  }
  ClipboardWriter w;
  {
    std::lock_guard g(writer_lock());
    w = writer_slot();
  }
  if (!w) return std::unexpected("無法寫入剪貼簿");
  return w(text);
}

}  // namespace kv
