/*
 * Tests open_regular_file and the fill readers against a 100004-byte file, a fifo, a folder and a
 * link. A fifo or a folder must fail with EINVAL instead of opening, and the fifo must not block,
 * while a link to a file opens the file.
 */
#include "platform/fileread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "fixtures/temp_tree.h"

namespace kv {
namespace {

TEST(FileRead, OnlyRegularFilesOpenAndAFifoDoesNotBlock) {
  test::TempDir dir;
  test::write_text(dir.path() / "f", std::string(100000, 'a') + "tail");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0644), 0);
  std::filesystem::create_directory(dir.path() / "d");
  std::filesystem::create_symlink("f", dir.path() / "link");

  auto f = open_regular_file((dir.path() / "f").string());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->info.size, 100004u);
  std::string buf(200000, '\0');
  // read_fill returns the 100004 bytes the file holds, though the buffer has room for 200000,
  // because it stops at end of file.
  EXPECT_EQ(read_fill(f->file.fd(), buf.data(), buf.size()), 100004);
  // At offset 99998, 10 bytes are asked for but only 6 remain ("aa" then "tail"), so 6 are
  // returned.
  EXPECT_EQ(pread_fill(f->file.fd(), buf.data(), 10, 99998), 6);
  EXPECT_EQ(buf.substr(0, 6), "aatail");

  for (const char* name : {"pipe", "d"}) {
    auto r = open_regular_file((dir.path() / name).string());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, EINVAL) << name;
  }
  EXPECT_TRUE(open_regular_file((dir.path() / "link").string()));  // a link to a file reads the file
  EXPECT_EQ(open_regular_file((dir.path() / "none").string()).error().code, ENOENT);
}

}  // namespace
}  // namespace kv
