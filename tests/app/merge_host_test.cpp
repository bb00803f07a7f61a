// The hard-link merge through the test host: answers, the files on disk, the history entry and line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "app/host_client.h"

namespace kv::app {
namespace {

using nlohmann::json;
using test::Host;
namespace fs = std::filesystem;

// Starts a scan of root through the host and blocks until that scan's done event arrives. It
// returns the scan id, or 0 when start_scan answered with something other than an object or the
// wait gave up, so callers only need to assert on nonzero.
uint64_t scan_and_wait(Host& host, const std::string& root) {
  json started = host.call_json("start_scan", {{"path", root}});
  if (!started.is_object()) return 0;
  const uint64_t id = started["scanId"];
  return host.wait_event(test::done_of(id)) ? id : 0;
}

// Uses lstat so a symlink reports its own inode, not its target's. Two paths on one file system
// are hard links of the same file exactly when these numbers match, which is how the merge results
// are checked.
ino_t inode(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

// The history's entries, newest first.
json history(Host& host) {
  // Reads history.json straight from the host's data folder rather than through a command, so the
  // checks see what was written to disk.
  return json::parse(test::read_text(host.data_dir() + "/history.json"))["entries"];
}

TEST(MergeThroughHost, CopiesBecomeLinksAndTheMergeIsRecorded) {
  Host host;
  if (!host.ok()) GTEST_SKIP() << "the test host was not built at " << test::host_binary();
  host.listen();
  // Before any scan, merge_hardlinks is refused with the no-scan error, even with an empty dups
  // list.
  EXPECT_EQ(host.call("merge_hardlinks", {{"keep", 0}, {"dups", json::array()}}),
            std::make_pair(false, std::string("尚未掃描")));

  test::TempDir fixture;
  const std::string data(1000, 'm');
  for (const char* p :
       {"keep.bin", "a/copy.bin", "b/copy.bin", "c/changed.bin", "d/far.bin", "d/after.bin", "f/fresh.bin"})
    test::write_text(fixture / p, data);
  ASSERT_NE(scan_and_wait(host, fixture.path()), 0u) << host.log();
  auto id = [&](const std::string& rel) {
    // get<uint32_t> throws on a null answer, so every path passed here must be a node of the scan.
    return host.call_json("id_of_path", {{"path", fixture / rel}}).get<uint32_t>();
  };
  const uint32_t keep = id("keep.bin");

  // A folder id in dups makes the call fail with the missing-node error naming that folder's id,
  // even though a real file follows it in the list.
  EXPECT_EQ(host.call("merge_hardlinks", {{"keep", keep}, {"dups", {id("a"), id("a/copy.bin")}}}),
            std::make_pair(false, "節點 " + std::to_string(id("a")) + " 不存在"));
  // An empty dups list succeeds with a count of 0, yet it is still recorded: it becomes the older
  // merge entry checked below, with no items and 0 bytes.
  EXPECT_EQ(host.call_json("merge_hardlinks", {{"keep", keep}, {"dups", json::array()}}), 0);
  // keep listed among its own dups is not counted, so two copies plus keep give 2.
  EXPECT_EQ(host.call_json("merge_hardlinks",
                           {{"keep", keep}, {"dups", {id("a/copy.bin"), id("b/copy.bin"), keep}}}),
            2);
  EXPECT_EQ(inode(fixture / "a/copy.bin"), inode(fixture / "keep.bin"));
  EXPECT_EQ(inode(fixture / "b/copy.bin"), inode(fixture / "keep.bin"));

  // Newest first, so h[0] is this merge and h[1] is the empty one from before.
  json h = history(host);
  ASSERT_EQ(h.size(), 2u) << h.dump();
  EXPECT_EQ(h[1]["kind"], "merge");
  EXPECT_EQ(h[1]["items"], json::array());
  EXPECT_EQ(h[1]["bytes"], 0);
  const json& e = h[0];
  EXPECT_EQ(e["kind"], "merge");
  EXPECT_EQ(e["note"], "合併成「" + (fixture / "keep.bin") + "」的同一份");
  EXPECT_EQ(e["target"], fixture / "keep.bin");
  // bytes is the total size of the copies that were merged: 2 × 1000 = 2000.
  EXPECT_EQ(e["bytes"], 2000);
  ASSERT_EQ(e["items"].size(), 2u);
  EXPECT_EQ(e["items"][0], json({{"path", fixture / "a/copy.bin"}, {"size", 1000}, {"ok", true}}));
  EXPECT_NE(host.log().find("[dupes] merged 2 copies into hard links of " + (fixture / "keep.bin")),
            std::string::npos);

  // Changed since the page was made: refused, nothing recorded.
  test::write_text(fixture / "c/changed.bin", std::string(999, 'm') + "X");
  // The rewrite kept the length at 1000 bytes and changed only the last byte, so a size check
  // alone would pass; the merge compares content, refuses, and adds no history entry.
  EXPECT_EQ(host.call("merge_hardlinks", {{"keep", keep}, {"dups", {id("c/changed.bin")}}}),
            std::make_pair(false, "內容不一樣，不能合併：" + (fixture / "c/changed.bin")));
  EXPECT_EQ(history(host).size(), 2u);

  // A copy on another file system after one that merges: the first stays merged and is recorded.
  std::string shm = "/dev/shm/kv-merge-XXXXXX";
  struct stat a {
  }, b{};
  // /dev/shm stands in as a second file system. This part runs only when it exists, sits on a
  // different device from the fixture, and mkdtemp succeeds; otherwise it is skipped without a
  // failure.
  if (::stat("/dev/shm", &a) == 0 && ::stat(fixture.path().c_str(), &b) == 0 && a.st_dev != b.st_dev &&
      ::mkdtemp(shm.data())) {
    const uint32_t far = id("d/far.bin"), after = id("d/after.bin");
    test::write_text(fs::path(shm) / "far.bin", data);
    test::write_text(fs::path(shm) / "after.bin", data);
    const uint32_t fresh = id("f/fresh.bin");
    // The scan saw d here; now its name leads to a folder on the other file system.
    fs::remove_all(fixture / "d");
    fs::create_directory_symlink(shm, fixture / "d");
    // fresh is merged first, then far lies on another device and the call fails with the
    // cross-disk error. The work done before the failure is kept: fresh stays linked, far is
    // untouched, and a third entry records one item of 1000 bytes.
    EXPECT_EQ(host.call("merge_hardlinks", {{"keep", keep}, {"dups", {fresh, far, after}}}),
              std::make_pair(false, std::string("兩個檔案不在同一個磁碟上，不能合併")));
    EXPECT_EQ(inode(fixture / "f/fresh.bin"), inode(fixture / "keep.bin"));
    EXPECT_EQ(test::read_text(fs::path(shm) / "far.bin"), data);
    json later = history(host);
    ASSERT_EQ(later.size(), 3u);
    EXPECT_EQ(later[0]["items"].size(), 1u);
    EXPECT_EQ(later[0]["bytes"], 1000);
    // fs::remove on the symlink deletes only the link; the /dev/shm folder it pointed to is
    // removed on the next line.
    fs::remove(fixture / "d");
    fs::remove_all(shm);
  }
}

}  // namespace
}  // namespace kv::app
