/*
 * Parses and prints the program's version, and builds the AppContext at start-up: app_context
 * parses the built-in version text, attaches the asset table and fails unless the window's page
 * document is among the built-in files.
 */
#include "app/shell/context.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace kv::app {

namespace {

// Accepts only a whole, non-empty decimal part with no sign and no leading zero: "0" passes, while
// "01", "1x", "" and a value too large for unsigned fail. Errors quote the whole version text.
std::expected<unsigned, std::string> number(std::string_view part, std::string_view whole) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size() ||
      (part.size() > 1 && part[0] == '0'))
    return std::unexpected(fmt::format("invalid version {:?}", std::string(whole)));
  return v;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  // Build metadata after '+' is dropped first, so "1.2.3+abc" parses as 1.2.3; the first '-' then
  // splits off the pre-release.
  std::string_view core = text.substr(0, text.find('+'));
  SemVer v;
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre.empty()) return std::unexpected(fmt::format("invalid version {:?}", std::string(text)));
  }
  unsigned* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos))
      return std::unexpected(fmt::format("invalid version {:?}", std::string(text)));
    auto n = number(core.substr(0, dot), text);
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return v;
}

std::string semver_text(const SemVer& v) {
  auto s = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  return v.pre.empty() ? s : s + "-" + v.pre;
}

std::expected<AppContext, std::string> app_context() {
  AppContext ctx;
  auto version = parse_semver(app_version_text);
  if (!version) return std::unexpected(version.error());
  ctx.version = *version;
  ctx.assets = asset_table();
  // The page name has no slash but asset paths start with one, so "/" is prefixed before the
  // lookup.
  std::string doc = "/";
  doc += ctx.window.page;
  if (std::none_of(ctx.assets.begin(), ctx.assets.end(), [&](const Asset& a) { return a.path == doc; }))
    return std::unexpected("the page files are not built in (" + doc + " is missing)");
  return ctx;
}

}  // namespace kv::app
