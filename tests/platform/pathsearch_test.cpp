/*
 * Checks how programs are looked up, building folders and scripts in a temporary tree and setting
 * PATH through the EnvVar fixture for each case. find_program_on_path and find_program_in must
 * answer only for absolute folders that hold a file this user can execute. find_trusted_program_in
 * adds the rule that no group, other users or other owner may change the file. path_folders is
 * checked on how it splits PATH and keeps only absolute entries.
 */
#include "platform/pathsearch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures/env_var.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

// Writes a one-line shell script and sets its mode; the default 0755 lets everyone execute it, and
// tests pass other modes to build the cases that must fail.
void make_tool(const std::filesystem::path& p, mode_t mode = 0755) {
  test::write_text(p, "#!/bin/sh\n");
  ::chmod(p.c_str(), mode);
}

TEST(ProgramSearch, OnlyAbsoluteFoldersAndExecutableFiles) {
  test::TempDir dir;
  auto a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  std::filesystem::create_directories(a / "tool");  // a folder bearing the name
  make_tool(b / "tool", 0644);                      // not executable
  make_tool(c / "tool");
  std::filesystem::create_directories(dir.path() / "d");
  // The link points at an executable file, and the search by the link's own name answers the link
  // path, not the target's.
  std::filesystem::create_symlink(c / "tool", dir.path() / "d" / "link");

  test::EnvVar path("PATH", a.string() + ":" + b.string() + ":" + c.string());
  // PATH lists a, b, c in that order; a holds a folder and b a non-executable file under the same
  // name, so both are passed over and c's copy is the answer.
  EXPECT_EQ(find_program_on_path("tool"), (c / "tool").string());
  EXPECT_EQ(find_program_in((dir.path() / "d").string(), "link"), (dir.path() / "d" / "link").string());
  // A name holding a path part is refused even though it leads to the same executable file.
  EXPECT_EQ(find_program_in(c.string(), "../c/tool"), std::nullopt);

  // Empty and relative entries would mean the current folder: they find nothing.
  ASSERT_EQ(::chdir(c.c_str()), 0);
  // After the chdir, "." would name c itself and "c" is relative; like the empty entries, both are
  // refused.
  for (const char* entries : {"", ":", ".", "c", "::"}) {
    test::EnvVar rel("PATH", entries);
    EXPECT_EQ(find_program_on_path("tool"), std::nullopt) << entries;
  }
  EXPECT_EQ(find_program_in("", "tool"), std::nullopt);
  EXPECT_EQ(find_program_in(".", "tool"), std::nullopt);
  // Leaves the temporary folder so later tests do not run inside it.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(ProgramSearch, UnsetPathFindsNothing) {
  test::EnvVar keep("PATH", "/bin");
  ::unsetenv("PATH");
  // With PATH unset even sh is not found: no default folder list is searched.
  EXPECT_EQ(find_program_on_path("sh"), std::nullopt);
}

TEST(ProgramSearch, ExecutableForThisUserOnly) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  make_tool(dir.path() / "mine", 0700);
  make_tool(dir.path() / "all", 0755);
  std::string folder = dir.str();
  // The lambda runs as user 65534 and its text comes back; the owner-only 0700 tool is not
  // executable for that user, the 0755 one is, so the answer is "- all".
  auto seen = test::run_as_nobody([&] {
    std::string out;
    out += find_program_in(folder, "mine") ? "mine " : "- ";
    out += find_program_in(folder, "all") ? "all" : "-";
    return out;
  });
  if (!seen) GTEST_SKIP() << "cannot run as user 65534";
  EXPECT_EQ(*seen, "- all");
}

TEST(ProgramSearch, TrustedOnlyWhenNoOneElseMayChangeIt) {
  test::TempDir dir;
  const std::string folder = dir.str();
  make_tool(dir.path() / "ok", 0755);
  // 0775 lets the group write the file and 0757 lets other users write it; either alone makes the
  // stricter search refuse it.
  make_tool(dir.path() / "group", 0775);
  make_tool(dir.path() / "world", 0757);
  make_tool(dir.path() / "theirs", 0755);
  // Only the owner changes here, the mode stays 0755, so ownership alone decides the next check.
  ASSERT_EQ(::chown((dir.path() / "theirs").c_str(), 65534, 65534), 0);
  EXPECT_TRUE(find_trusted_program_in(folder, "ok"));
  EXPECT_FALSE(find_trusted_program_in(folder, "group"));
  EXPECT_FALSE(find_trusted_program_in(folder, "world"));
  EXPECT_FALSE(find_trusted_program_in(folder, "theirs")) << "another user could rewrite it";
  EXPECT_TRUE(find_program_in(folder, "group")) << "the plain search stays as it was";
}

TEST(ProgramSearch, PathFoldersKeepOnlyAbsoluteEntries) {
  test::EnvVar path("PATH", "/a::b:/c d/:./e:/f");
  // "::b" yields an empty entry and "b", "./e" is relative; "/c d/" keeps its blank and trailing
  // slash as written.
  EXPECT_EQ(path_folders(), (std::vector<std::string>{"/a", "/c d/", "/f"}));
}

}  // namespace
}  // namespace kv
