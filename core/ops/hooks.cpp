/*
 * Reads test-only environment variables, but only while a switch variable is on and a data-folder
 * override is set, and parses their millisecond values.
 */
#include "core/ops/hooks.h"

#include <cstdlib>

#include "core/base/text.h"

namespace kv {

std::optional<std::string> test_hook_env(const char* name) {
  const char* hooks = std::getenv("KORVELUND_TEST_HOOKS");
  // The switch must equal exactly "1". Any other value, such as "true", leaves every hook unset.
  if (!hooks || std::string_view(hooks) != "1") return std::nullopt;
  const char* a = std::getenv("KORVELUND_DATA_DIR");
  const char* b = std::getenv("DALE_MARK_DATA_DIR");
  if (!(a && *a) && !(b && *b)) return std::nullopt;
  const char* v = std::getenv(name);
  if (!v || !*v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<uint64_t> parse_hook_ms(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // At most 19 digits keeps v below 2^64: 9999999999999999999 is under 18446744073709551615, so
  // the loop cannot wrap.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace kv
