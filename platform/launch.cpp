#include "platform/launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <gio/gio.h>

#include "platform/process.h"

namespace kv {

std::string percent_encode_path(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Writes the high nibble, then the low one: a space (0x20) becomes %20, and the UTF-8 byte
      // 0xC3 becomes %C3.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string file_uri(std::string_view path) {
  return "file://" + percent_encode_path(path);
}

bool record_launch_for_tests(std::string_view what, std::string_view target) {
  const char* hooks = std::getenv("KORVELUND_TEST_HOOKS");
  const char* log = std::getenv(what == "reveal" ? "KORVELUND_TEST_REVEAL_LOG" : "KORVELUND_TEST_LAUNCH_LOG");
  if (!hooks || std::string_view(hooks) != "1" || !log || !*log) return false;
  std::string line = std::string(what) + " " + std::string(target) + "\n";
  int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // With hooks on, the launch counts as handled even when the log cannot be opened, so nothing
  // real is started.
  if (fd < 0) return true;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
  return true;
}

std::expected<void, std::string> reveal_in_file_manager(const std::string& path) {
  const std::string uri = file_uri(path);
  if (record_launch_for_tests("reveal", uri)) return {};
  {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
      const gchar* uris[] = {uri.c_str(), nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      // Released before the reply is checked, so both the success and failure paths drop the
      // connection.
      g_object_unref(bus);
      if (reply) {
        g_variant_unref(reply);
        return {};
      }
    }
    if (error) g_error_free(error);
  }
  size_t slash = path.rfind('/');
  // "/home/u/f.txt" gives "/home/u"; "/f" and a name without '/' both give "/".
  std::string parent = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
  return shell_open(file_uri(parent));
}

}  // namespace kv
