/*
 * Checks an update URL after trimming Unicode white space and lowering ASCII letters. https with
 * anything after the scheme passes. Plain http passes only when the host is a loopback name or
 * address, and anything else returns kUpdateUrlText as the error.
 */
#include "core/base/url.h"

#include "core/base/text.h"

namespace kv {

std::expected<void, std::string> check_update_url(std::string_view url) {
  const std::string lower = ascii_lower(trim_white_space(url));
  std::string_view u(lower);
  constexpr std::string_view https = "https://", http = "http://";
  if (u.starts_with(https) && u.size() > https.size()) return {};
  if (u.starts_with(http)) {
    std::string_view rest = u.substr(http.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Any authority with '@' is refused, so text before the '@' cannot pose as the host.
    if (authority.find('@') == std::string_view::npos) {
      std::string_view host;
      if (authority.starts_with('[')) {
        // A bracketed host is what lies between '[' and ']', so [::1]:8080 gives ::1.
        host = authority.substr(1);
        host = host.substr(0, host.find(']'));
      } else {
        // The port is stripped: localhost:8080 gives localhost.
        host = authority.substr(0, authority.find(':'));
      }
      if (host == "localhost" || host == "127.0.0.1" || host == "::1") return {};
    }
  }
  return std::unexpected(std::string(kUpdateUrlText));
}

}  // namespace kv
