/*
 * Parses release version texts and ranks them by semantic-versioning precedence. parse_version
 * splits off the core triple and the pre-release identifiers, and refuses leading zeros, empty
 * parts and numbers too large for 64 bits. compare_versions orders major, minor and patch, then
 * the pre-release list. is_newer_version combines both and answers false whenever either text does
 * not parse.
 */
#include "core/version/version.h"

#include <algorithm>

#include "core/base/text.h"

namespace kv {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits without a leading zero (but "0"), fitting 64 bits.
std::optional<uint64_t> numeric(std::string_view s) {
  // Rejecting "01" here also makes "1.02.3" and numeric pre-release ids like "007" invalid.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<uint64_t>(c - '0');
    // The check is v*10+d <= UINT64_MAX rearranged so it cannot overflow: "18446744073709551615"
    // passes, and "18446744073709551616" stops at the last digit.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string_view> split_keep_empty(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::string_view s = trim_white_space(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  // "v1.2.3-rc.1+build.5" becomes "1.2.3-rc.1" here.
  s = s.substr(0, s.find('+'));
  std::string_view core = s, pre;
  bool has_pre = false;
  // Only the first dash splits, so "1.2.3-rc-1" keeps "rc-1" as one identifier.
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
    has_pre = true;
  }
  // Keeping empty parts makes "1..2" and "1.2.3." fail the three-part count.
  auto parts = split_keep_empty(core, '.');
  if (parts.size() != 3) return std::nullopt;
  Version v;
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    auto n = numeric(parts[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  if (has_pre) {
    for (auto id : split_keep_empty(pre, '.')) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), identifier_char)) return std::nullopt;
      // All-digit identifiers follow the numeric rules, so "rc.01" is refused, while "0" and "rc1"
      // pass.
      if (all_digits(id) && !numeric(id)) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // For example, 1.0.0 (no list) compared with 1.0.0-rc gives 1 <=> 0, i.e. greater; two releases
  // compare equal.
  if (a.pre.empty() || b.pre.empty()) return b.pre.size() <=> a.pre.size();  // a release ranks above
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    // Numeric identifiers compare by value, rank below alphanumeric ones, and other identifiers
    // compare bytewise.
    if (xn && yn)
      c = *numeric(x) <=> *numeric(y);
    else if (xn != yn)
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = x.compare(y) <=> 0;
    if (c != 0) return c;
  }
  // When one list is a prefix of the other, the longer ranks higher: 1.0.0-alpha < 1.0.0-alpha.1.
  return a.pre.size() <=> b.pre.size();
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate), b = parse_version(current);
  return a && b && compare_versions(*a, *b) > 0;
}

}  // namespace kv
