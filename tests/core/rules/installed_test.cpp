/*
 * Checks which paths count as installed-program areas and why a node_modules folder is or is not
 * taken as a project's own.
 */
#include "core/rules/installed.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kv {
namespace {

TEST(InstallFlags, PathsTable) {
  // The result is a bit set: 1 for program and tool install folders, 2 for site-packages, 3 for
  // both. An extension folder counts only as publisher.name-version with a digit-led version.
  // Drive case and slash style don't matter. /usr matches by whole component, so /usrx/a gets 0.
  const std::pair<const char*, uint8_t> cases[] = {
      {"C:\\Program Files (x86)\\Steam\\steamapps", 1},
      {"D:\\Programs\\Tools", 0},
      {"C:\\Users\\me\\AppData\\Local\\Programs\\Microsoft VS Code\\resources\\app\\node_modules", 1},
      {"/home/me/.vscode/extensions", 1},
      {"/home/me/.vscode/extensions/a/b", 1},
      {"/home/me/.vscode", 0},
      {"/home/me/.vscode-insiders/extensions", 1},
      {"/home/me/.cursor/extensions", 1},
      {"/d/tools/extensions/ms-python.python-2024.2.1", 1},
      {"/d/tools/extensions/publisher.my-ext-1.0", 1},
      {"/d/tools/extensions/publisher.name", 0},
      {"/d/tools/extensions/.hidden-1", 0},
      {"/d/tools/extensions/publisher.name-beta", 0},
      {"/home/me/py/Lib/site-packages/numpy", 2},
      {"C:\\Program Files\\Python311\\Lib\\site-packages", 3},
      {"C:\\Users\\me\\AppData\\Roaming\\nvm\\v18.17.0", 1},
      {"C:\\Users\\me\\AppData\\Roaming\\nvm\\settings", 0},
      {"C:/PROGRAM FILES/Unity/Hub/Editor/2022.3.1f1/Editor/Data", 1},
      {"/home/me/.cache/codex-runtimes", 1},
      {"/home/me/src/nodejs", 1},
      {"/usr/lib/python3/dist-packages", 1},  // a system folder on this machine
      {"/opt/app", 1},
      {"/var", 1},
      {"/usr", 1},
      {"/usrx/a", 0},
      {"/home/me/projects", 0},
      {"", 0},
  };
  // The path is printed with a failing case so the table row can be found.
  for (const auto& [path, want] : cases) EXPECT_EQ(install_flags_of_path(path), want) << path;
}

TEST(InstallFlags, NodeModulesReasons) {
  std::set<std::string> present;
  // exists is backed by the set, so each case decides which files appear to be there.
  auto exists = [&](const std::string& p) { return present.contains(p); };
  const std::string not_project(kNotAProjectText);
  // A node_modules belongs to a project only when its parent has package.json plus a lockfile or
  // .git; package.json alone gives the not-a-project text.
  EXPECT_EQ(installed_reason("/work/site/node_modules/react/index.js", exists), not_project);
  present = {"/work/site/package.json"};
  EXPECT_EQ(installed_reason("/work/site/node_modules/react/index.js", exists), not_project);
  present = {"/work/site/package.json", "/work/site/yarn.lock"};
  EXPECT_EQ(installed_reason("/work/site/node_modules/react/index.js", exists), std::nullopt);
  present = {"/work/site/package.json", "/work/site/.git"};
  // The component is found regardless of case.
  EXPECT_EQ(installed_reason("/work/site/NODE_MODULES", exists), std::nullopt);
  // Only the first node_modules counts.
  present = {"/a/package.json", "/a/bun.lock"};
  // Only the parent of the first node_modules, /a, is checked; a path with no node_modules gets no
  // reason.
  EXPECT_EQ(installed_reason("/a/node_modules/b/node_modules/c", exists), std::nullopt);
  EXPECT_EQ(installed_reason("/a/b/c", exists), std::nullopt);

  bool asked = false;
  // never records any call. An install-area path must get the installed text without a single
  // existence check.
  auto never = [&](const std::string&) { return asked = true; };
  EXPECT_EQ(installed_reason("/usr/lib/node_modules/npm/bin", never), std::string(kInstalledText));
  EXPECT_EQ(installed_reason("/home/me/.vscode/extensions/x-1.0/node_modules", never),
            std::string(kInstalledText));
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace kv
