#include "platform/volume.h"

#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kv {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kv-volume-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(VolumeFacts, StatvfsOfTheTemporaryFolder) {
  TempDir tmp;
  auto facts = volume_facts(tmp.path.string());
  ASSERT_TRUE(facts.has_value()) << facts.error().message;
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(tmp.path.c_str(), &sv), 0);
  uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  EXPECT_EQ(facts->cluster, unit);
  EXPECT_EQ(facts->total, uint64_t(sv.f_blocks) * unit);
  EXPECT_GT(facts->total, 0u);
  EXPECT_LE(facts->free, facts->total);
  // Free is what the user may use: reserved blocks (f_bfree - f_bavail) do not count.
  EXPECT_LE(facts->free, uint64_t(sv.f_bfree) * unit);
}

TEST(VolumeFacts, MissingPathIsAnError) {
  TempDir tmp;
  auto facts = volume_facts((tmp.path / "gone").string());
  ASSERT_FALSE(facts.has_value());
  EXPECT_EQ(facts.error().code, ENOENT);
  EXPECT_EQ(facts.error().message, "No such file or directory (os error 2)");
}

TEST(StatByName, HardLinksShareOneIdentity) {
  TempDir tmp;
  fs::path a = tmp.path / "a", b = tmp.path / "b", c = tmp.path / "sub" / "c", other = tmp.path / "other";
  fs::create_directories(tmp.path / "sub");
  std::ofstream(a) << "x";
  std::ofstream(other) << "y";
  fs::create_hard_link(a, b);
  fs::create_hard_link(a, c);
  auto ia = stat_by_name(a), ib = stat_by_name(b), ic = stat_by_name(c), io = stat_by_name(other);
  ASSERT_TRUE(ia && ib && ic && io);
  EXPECT_EQ(ia->links, 3u);
  EXPECT_EQ(ic->links, 3u);
  EXPECT_EQ(ia->file_id, ib->file_id);
  EXPECT_EQ(ia->file_id, ic->file_id);
  EXPECT_NE(ia->file_id, io->file_id);
  EXPECT_EQ(io->links, 1u);
}

TEST(StatByName, SymlinkIsNotFollowedAndMissingGivesNone) {
  TempDir tmp;
  fs::path target = tmp.path / "t", link = tmp.path / "l";
  std::ofstream(target) << "x";
  fs::create_hard_link(target, tmp.path / "t2");
  fs::create_symlink(target, link);
  auto it = stat_by_name(target), il = stat_by_name(link);
  ASSERT_TRUE(it && il);
  EXPECT_NE(it->file_id, il->file_id);
  EXPECT_EQ(il->links, 1u);
  EXPECT_FALSE(stat_by_name((tmp.path / "none").string()).has_value());
  fs::remove(target);
  EXPECT_TRUE(stat_by_name(link.string()).has_value());  // a dangling link is still an entry
}

}  // namespace
}  // namespace kv
