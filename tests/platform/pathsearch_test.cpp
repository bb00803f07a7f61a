#include "platform/pathsearch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures/env_var.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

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
  std::filesystem::create_symlink(c / "tool", dir.path() / "d" / "link");

  test::EnvVar path("PATH", a.string() + ":" + b.string() + ":" + c.string());
  EXPECT_EQ(find_program_on_path("tool"), (c / "tool").string());
  EXPECT_EQ(find_program_in((dir.path() / "d").string(), "link"), (dir.path() / "d" / "link").string());
  EXPECT_EQ(find_program_in(c.string(), "../c/tool"), std::nullopt);

  // Empty and relative entries would mean the current folder: they find nothing.
  ASSERT_EQ(::chdir(c.c_str()), 0);
  for (const char* entries : {"", ":", ".", "c", "::"}) {
    test::EnvVar rel("PATH", entries);
    EXPECT_EQ(find_program_on_path("tool"), std::nullopt) << entries;
  }
  EXPECT_EQ(find_program_in("", "tool"), std::nullopt);
  EXPECT_EQ(find_program_in(".", "tool"), std::nullopt);
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(ProgramSearch, UnsetPathFindsNothing) {
  test::EnvVar keep("PATH", "/bin");
  ::unsetenv("PATH");
  EXPECT_EQ(find_program_on_path("sh"), std::nullopt);
}

TEST(ProgramSearch, ExecutableForThisUserOnly) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  make_tool(dir.path() / "mine", 0700);
  make_tool(dir.path() / "all", 0755);
  std::string folder = dir.str();
  auto seen = test::run_as_nobody([&] {
    std::string out;
    out += find_program_in(folder, "mine") ? "mine " : "- ";
    out += find_program_in(folder, "all") ? "all" : "-";
    return out;
  });
  if (!seen) GTEST_SKIP() << "cannot run as user 65534";
  EXPECT_EQ(*seen, "- all");
}

}  // namespace
}  // namespace kv
