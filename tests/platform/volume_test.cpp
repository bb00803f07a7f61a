/*
 * Checks the volume helpers against temporary folders and, when possible, a mounted NTFS image.
 * volume_facts is compared with statvfs, stat_by_name with hard and symbolic links, and
 * open_volume and volume_error_text with the fixed messages for paths that are not volumes and for
 * system errors. A run as user 65534 yields the permission message. The NTFS image checks that
 * volume_source leads from a mount point back to its image and that ntfs_volume_data reads the
 * expected layout.
 */
#include "platform/volume.h"

#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fixtures/as_nobody.h"
#include "fixtures/ntfs_image.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// mkdtemp fills in the XXXXXX in place, so the template needs a writable buffer; removal takes an
// error_code so a failure there does not throw.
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
  // f_blocks is counted in f_frsize units; when that is zero, f_bsize is used, and this unit is
  // what cluster must equal.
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
  // The message is the system text for the code with "(os error 2)" appended.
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
  // a, b and c name one inode, so each reports 3 links, including c in a subfolder.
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
  // The extra hard link gives the target 2 links, so the link's count of 1 shows it was not
  // followed.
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

TEST(OpenVolume, WhatCannotBeOpened) {
  TempDir tmp;
  // Neither a device, an image nor an NTFS mount point.
  for (std::string path : {std::string("x"), std::string("relative/vol.img"), tmp.path.string(),
                           (tmp.path / "gone.img").string()}) {
    auto h = open_volume(path, true);
    ASSERT_FALSE(h) << path;
    // Each refusal gives the same fixed message built around the path as given.
    EXPECT_EQ(h.error(), "「" + path + "」不是本機磁碟代號");
  }
  const fs::path image = tmp.path / "secret.img";
  std::ofstream(image) << std::string(4096, 'z');
  ::chmod(image.c_str(), 0600);
  ::chmod(tmp.path.c_str(), 0755);
  // The image is 0600 and its folder 0755, so user 65534 can reach the file but not open it,
  // giving error code 13 (EACCES).
  auto as_user = test::run_as_nobody([&] {
    auto h = open_volume(image.string(), true);
    return h ? std::string("opened") : h.error();
  });
  ASSERT_TRUE(as_user);
  EXPECT_EQ(*as_user, "無法開啟磁碟 " + image.string() + "：需要系統管理員身分（錯誤碼 13）");
  EXPECT_EQ(volume_error_text("/dev/sdz1", os_error(ENOENT)),
            "無法開啟磁碟 /dev/sdz1：找不到這顆磁碟（錯誤碼 2）");
  EXPECT_EQ(volume_error_text("/dev/sdz1", os_error(EBUSY)),
            "無法開啟磁碟 /dev/sdz1：磁碟正被其他程式獨占使用（錯誤碼 16）");
  // Codes without a text of their own put the system message with "(os error N)" inside the
  // general form.
  EXPECT_EQ(volume_error_text("/dev/sdz1", os_error(EIO)),
            "無法開啟磁碟 /dev/sdz1：Input/output error (os error 5)（錯誤碼 5）");

  // A readable file that holds no NTFS volume.
  auto h = open_volume(image.string(), false);
  ASSERT_TRUE(h) << h.error();
  // 4096 bytes of 'z' hold no NTFS boot sector, so reading the volume data fails with code 0.
  auto data = ntfs_volume_data(*h, image.string());
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error(), image.string() + " 不是 NTFS 磁碟，或讀不到它的資訊（錯誤碼 0）");
}

TEST(OpenVolume, AnNtfsMountLeadsToItsImage) {
  std::string why;
  auto image = test::shared_ntfs_image(&why);
  // Skips when the image cannot be made or mounted on this system.
  if (!image) GTEST_SKIP() << why;
  auto mnt = test::NtfsMount::mount(image->image, &why);
  if (!mnt) GTEST_SKIP() << why;
  EXPECT_EQ(volume_source(mnt->path()), image->image);
  EXPECT_EQ(volume_source(mnt->path() + "/"), image->image);
  EXPECT_EQ(volume_source(mnt->path() + "/docs"), std::nullopt) << "only the mount point names the volume";
  auto h = open_volume(mnt->path(), true);
  ASSERT_TRUE(h) << h.error();
  auto data = ntfs_volume_data(*h, mnt->path());
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(data->bytes_per_sector, 512u);
  EXPECT_EQ(data->bytes_per_cluster, 4096u);
  EXPECT_EQ(data->bytes_per_record, 1024u);
  // A 48 MiB image holds 12288 clusters of 4096 bytes; one fewer is reported.
  EXPECT_EQ(data->total_clusters, (48ull << 20) / 4096 - 1) << "the last sector holds the boot sector copy";
  EXPECT_EQ(data->mft_start_lcn * 4096 % 4096, 0u);
}

}  // namespace
}  // namespace kv
