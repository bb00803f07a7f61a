/*
 * Helpers for running curl with its configuration read from standard input, and for splitting its
 * output into body and HTTP status.
 */
#include "platform/curl.h"

#include <cctype>

#include "platform/pathsearch.h"

namespace kv {

std::optional<std::string> find_curl() {
  return find_program_on_path("curl");
}

// Example: a\"b becomes a\\\"b. Backslashes are doubled first, so the backslashes added before
// quotes are not doubled again.
std::string curl_quote(std::string_view value) {
  std::string doubled;
  for (char c : value) {
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  std::string out;
  for (char c : doubled) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

bool curl_value_safe(std::string_view value) {
  // Bytes 0x80 and above pass, so UTF-8 text is allowed.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

ChildCommand curl_command(const std::string& curl) {
  return ChildCommand{curl, {"-K", "-"}, std::nullopt};
}

CurlReply split_curl_output(std::string_view out) {
  CurlReply r;
  size_t lf = out.rfind('\n');
  std::string_view status = out;
  if (lf != std::string_view::npos) {
    r.body = out.substr(0, lf);
    status = out.substr(lf + 1);
  }
  while (!status.empty() && std::isspace(static_cast<unsigned char>(status.front()))) status.remove_prefix(1);
  while (!status.empty() && std::isspace(static_cast<unsigned char>(status.back()))) status.remove_suffix(1);
  if (status.starts_with('+')) status.remove_prefix(1);
  // Takes 1 to 5 digits after trimming and an optional '+'. "hello\n200" gives body hello and
  // status 200, while "99999" stays 0. The body views out, which must outlive the reply.
  if (status.empty() || status.size() > 5) return r;
  uint32_t v = 0;
  for (char c : status) {
    if (c < '0' || c > '9') return r;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v <= 0xFFFF) r.status = static_cast<uint16_t>(v);
  return r;
}

}  // namespace kv
