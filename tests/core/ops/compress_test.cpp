/*
 * Tests the compression estimate and the job that sets or clears compression on a folder's files.
 * The estimate rounds chunks to 4096-byte clusters and reads samples from ordinary folders; the
 * job fails per file where the file system lacks support. The real run uses a btrfs image mounted
 * through a loop device, checked with lsattr, and is skipped where the tools or the permission are
 * missing.
 */
#include "core/ops/compress.h"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "fixtures/temp_tree.h"
#include "fixtures/tmpfs_mount.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(CompressEstimate, ClustersAndSampling) {
  using P = std::pair<uint64_t, uint64_t>;
  // Chunk and size round up to whole 4096-byte clusters, with the size capped at the chunk: 20000
  // becomes 20480 (5 clusters), 70000 becomes 65536, and 10 and 12 each become one cluster.
  EXPECT_EQ(chunk_clusters(65536, 20000), P(65536, 20480));
  EXPECT_EQ(chunk_clusters(65536, 70000), P(65536, 65536));
  EXPECT_EQ(chunk_clusters(10, 12), P(4096, 4096));
  EXPECT_EQ(chunk_clusters(0, 0), P(0, 0));

  test::TempDir d;
  EXPECT_EQ(compress_estimate_run(d.str()).files, 0u);
  std::string text;
  while (text.size() < (10u << 20)) text += "the same line of text, again and again\n";
  test::write_text(d.path() / "big.txt", text.substr(0, 10u << 20));
  test::write_text(d.path() / "small.txt", text.substr(0, 100000));
  // A link to big.txt is not counted, leaving 2 files.
  fs::create_directory_symlink(d.path() / "big.txt", d.path() / "link");
  auto e = compress_estimate_run(d.str());
  EXPECT_EQ(e.files, 2u);
  EXPECT_EQ(e.sampled_files, 2u);
  // Only the first 1 MiB of big.txt is sampled, while small.txt is read whole.
  EXPECT_EQ(e.sampled_bytes, 1048576u + 100000u);
  EXPECT_LT(e.alloc_after, e.alloc_now / 4);  // repetitive text packs well

  test::TempDir many;
  for (int i = 0; i < 5000; ++i)
    test::write_text(many.path() / std::to_string(i / 500) / std::to_string(i), std::string(i % 97 + 1, 'x'));
  e = compress_estimate_run(many.str());
  EXPECT_EQ(e.files, 5000u);
  // All 5000 are counted but sampling stops at 2000 files.
  EXPECT_EQ(e.sampled_files, 2000u);
}

TEST(CompressJob, ElsewhereEachFileFailsAsNotSupported) {
  test::TempDir d;
  for (int i = 0; i < 6; ++i) test::write_text(d.path() / ("f" + std::to_string(i)), "x");
  CompressCounters c;
  CompressResult r = compress_job(d.str(), true, c);
  // On btrfs the flag succeeds, so there is nothing to check here.
  if (r.failed == 0) GTEST_SKIP() << "the temporary folder is on btrfs here";
  EXPECT_EQ(r.files, 6u);
  EXPECT_EQ(r.failed, 6u);
  // All six fail but only five failure texts are kept.
  ASSERT_EQ(r.failures.size(), 5u);
  EXPECT_TRUE(r.failures[0].ends_with("（Operation not supported (os error 95)）")) << r.failures[0];
  EXPECT_EQ(c.done.load(), 6u);
}

// A btrfs file system in an image file, mounted through a loop device.
class BtrfsImage : public ::testing::Test {
 protected:
  void SetUp() override {
    int status = 0;
    const std::string img = (tmp.path() / "btrfs.img").string();
    // Makes a sparse 300 MB image and formats it; a nonzero status means the tool is absent.
    test::run_command("truncate -s 300M " + test::shell_quote(img) + " && mkfs.btrfs -q -f " +
                          test::shell_quote(img) + " >/dev/null 2>&1",
                      &status);
    if (status != 0) GTEST_SKIP() << "mkfs.btrfs is not available here";
    fs::create_directories(mnt);
    test::run_command(
        "mount -o loop " + test::shell_quote(img) + " " + test::shell_quote(mnt.string()) + " 2>/dev/null",
        &status);
    if (status != 0) GTEST_SKIP() << "mounting a loop device is refused here";
    mounted = true;
  }
  void TearDown() override {
    // A lazy unmount detaches the mount even if something still holds it open.
    if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
  }
  std::string attrs(const fs::path& p) {
    std::string out = test::run_command("lsattr -d " + test::shell_quote(p.string()) + " 2>/dev/null");
    // lsattr prints the flags, a space, then the name; only the flags field is kept.
    return out.substr(0, out.find(' '));
  }
  test::TempDir tmp;
  fs::path mnt = tmp.path() / "mnt";
  bool mounted = false;
};

TEST_F(BtrfsImage, CompressesEverythingBelowAndClearsItAgain) {
  const fs::path folder = mnt / "docs";
  std::string text;
  while (text.size() < (4u << 20)) text += "a line of very compressible text for the test\n";
  test::write_text(folder / "a.txt", text);
  test::write_text(folder / "sub/b.txt", text);
  test::write_text(tmp.path() / "outside/keep.txt", text);
  // A link to a folder outside and a tmpfs mount inside must both be skipped.
  fs::create_directory_symlink(tmp.path() / "outside", folder / "link");
  test::TmpfsMount inner(folder / "inner");
  if (inner.ok()) test::write_text(folder / "inner/on-tmpfs.txt", "x");
  ::sync();

  CompressCounters c;
  CompressResult r = compress_job(folder.string(), true, c);
  EXPECT_EQ(r.failed, 0u) << (r.failures.empty() ? "" : r.failures[0]);
  EXPECT_EQ(r.files, 2u);  // the link and the mount inside are left out
  // Allocation drops once the text is compressed.
  EXPECT_LT(r.alloc_after, r.alloc_before);
  for (const fs::path& p : {folder, folder / "sub", folder / "a.txt", folder / "sub/b.txt"})
    EXPECT_NE(attrs(p).find('c'), std::string::npos) << p << " " << attrs(p);
  EXPECT_EQ(attrs(tmp.path() / "outside/keep.txt").find('c'), std::string::npos);
  // The 4 MiB file now takes less space on disk than its size.
  EXPECT_LT(compressed_size((folder / "a.txt").string()), 4u << 20);

  CompressResult off = compress_job(folder.string(), false, c);
  EXPECT_EQ(off.failed, 0u);
  for (const fs::path& p : {folder, folder / "sub", folder / "a.txt"})
    EXPECT_EQ(attrs(p).find('c'), std::string::npos) << p;
  // Data already compressed stays so: clearing the flag only affects new writes.
  EXPECT_LT(off.alloc_after, r.alloc_before);

  CompressCounters stop;
  // With cancel set before the start, the job still reports the 2 files and reads a nonzero
  // allocation, but marks itself cancelled.
  stop.cancel = true;
  CompressResult cancelled = compress_job(folder.string(), true, stop);
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(cancelled.files, 2u);
  EXPECT_GT(cancelled.alloc_after, 0u);
}

}  // namespace
}  // namespace kv
