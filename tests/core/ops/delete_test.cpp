/*
 * Tests the two deletion engines against real folders: moving into a freedesktop-style trash and
 * permanent deletion. Cases cover exact-byte names, links that must not be followed, hard links, a
 * folder swapped for a link mid-run, stop requests, mounts inside a folder, a second file system's
 * own trash, permission limits and a killed process. DeleteRules covers batch sizes, reason texts,
 * tool detection and the environment hooks, including a simulated trash. Each fixture points
 * XDG_DATA_HOME at a temp folder, so the home trash belongs to the test.
 */
#include "core/ops/delete.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/base/text.h"
#include "core/ops/hooks.h"
#include "core/ops/restore.h"
#include "core/ops/tools.h"
#include "core/ops/trash.h"
#include "fixtures/env_var.h"
#include "fixtures/temp_tree.h"
#include "fixtures/tmpfs_mount.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using S = DeleteOutcome::Status;

// Builds a list entry the way the engines expect: lstat describes a link as itself; a folder gets
// its file and byte totals from count_remaining, and a file counts as 1 with its size. If lstat
// fails, st stays zeroed and the path reads as a 0-byte file.
DeleteJobItem item_of(const fs::path& p) {
  DeleteJobItem it;
  it.path = p.string();
  it.display = lossy_utf8(p.string());
  struct stat st {};
  ::lstat(it.path.c_str(), &st);
  it.is_dir = S_ISDIR(st.st_mode);
  if (it.is_dir) {
    auto [files, bytes] = count_remaining(it.path);
    it.files = files;
    it.bytes = bytes;
  } else {
    it.files = 1;
    it.bytes = static_cast<uint64_t>(st.st_size);
  }
  return it;
}

// The sink locks before appending, so messages from any thread land whole.
struct Recorder {
  std::vector<DeleteProgressMsg> msgs;
  std::mutex lock;
  DeleteSink sink() {
    return [this](const DeleteProgressMsg& m) {
      std::lock_guard g(lock);
      msgs.push_back(m);
    };
  }
};

class DeleteEngines : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // The home trash thus lives at tmp/xdg/Trash.
  test::EnvVar xdg{"XDG_DATA_HOME", (tmp.path() / "xdg").string()};
  fs::path home_trash = tmp.path() / "xdg/Trash";
  fs::path place = tmp.path() / "place";
  std::atomic<bool> stop{false};
  Recorder rec;

  // name -> the path its .trashinfo names, for every record in a trash.
  std::map<std::string, std::string> records(const fs::path& trash, const std::string& topdir = {}) {
    // Records are keyed by the .trashinfo file's stem, which is the item's name inside the trash.
    std::map<std::string, std::string> out;
    if (!fs::exists(trash / "info")) return out;
    for (const auto& e : fs::directory_iterator(trash / "info")) {
      auto info = parse_trashinfo(test::read_text(e.path()), topdir);
      EXPECT_TRUE(info) << e.path();
      if (info) out[e.path().stem().string()] = info->path;
    }
    return out;
  }
};

TEST_F(DeleteEngines, AwkwardNamesGoToTheTrashByTheirExactBytes) {
  const std::string names[] = {"new\nline", "-rf", "bad\xff"};
  for (const auto& n : names) test::write_text(place / n, "x " + n);
  // This sibling's name is what a lossy reading of "bad\xff" would produce; it must stay
  // untouched.
  test::write_text(place / "bad\xef\xbf\xbd", "the look-alike sibling");
  test::write_text(tmp.path() / "outside/keep.txt", "outside");
  fs::create_directories(place / "folder");
  fs::create_directory_symlink(tmp.path() / "outside", place / "folder/link");
  test::write_text(place / "folder/f.txt", "in folder");

  std::vector<DeleteJobItem> items;
  for (const auto& n : names) items.push_back(item_of(place / n));
  items.push_back(item_of(place / "folder"));
  auto out = recycle_list(items, stop, 700, rec.sink());
  ASSERT_EQ(out.size(), 4u);
  for (const auto& o : out) EXPECT_EQ(o.status, S::Done) << o.reason;
  EXPECT_EQ(test::read_text(place / "bad\xef\xbf\xbd"), "the look-alike sibling");
  EXPECT_EQ(test::read_text(tmp.path() / "outside/keep.txt"), "outside");
  auto recs = records(home_trash);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs["bad\xff"], (place / "bad\xff").string());
  EXPECT_EQ(recs["new\nline"], (place / "new\nline").string());
  EXPECT_EQ(test::read_text(home_trash / "files/bad\xff"), "x bad\xff");
  // The link inside the folder is moved as a link, and its target stays where it was.
  EXPECT_TRUE(fs::is_symlink(home_trash / "files/folder/link"));
  EXPECT_EQ(::access((home_trash / "info").c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat(home_trash.c_str(), &st), 0);
  // The trash folder is created with mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Equal names never overwrite each other in the trash.
  test::write_text(place / "-rf", "second");
  ASSERT_EQ(recycle_list({item_of(place / "-rf")}, stop, 700, rec.sink())[0].status, S::Done);
  // The second "-rf" gets ".2" appended instead of replacing the first.
  EXPECT_EQ(test::read_text(home_trash / "files/-rf.2"), "second");
  EXPECT_EQ(test::read_text(home_trash / "files/-rf"), "x -rf");

  // The trash is emptied item by item; the link's target stays.
  auto bin = bin_info_for_volume(mount_point_of(home_trash.string()));
  // Four items from the first run plus the second "-rf" make 5.
  EXPECT_EQ(bin.items, 5u);
  // The home trash reports no capacity.
  EXPECT_FALSE(bin.capacity);
  ASSERT_TRUE(empty_bin(mount_point_of(home_trash.string())));
  EXPECT_TRUE(fs::is_empty(home_trash / "files"));
  EXPECT_TRUE(fs::is_empty(home_trash / "info"));
  EXPECT_EQ(test::read_text(tmp.path() / "outside/keep.txt"), "outside");
  // A path that is no trash volume makes emptying fail with the error text.
  EXPECT_EQ(empty_bin(place.string()).error(), "清空垃圾桶失敗（0x80070057）");
}

TEST_F(DeleteEngines, PermanentDeletionFollowsNoLinkAndCountsSharedData) {
  test::write_text(tmp.path() / "outside/keep.txt", "outside");
  test::write_file(place / "tree/a/big", 1 << 20);
  fs::create_hard_link(place / "tree/a/big", place / "tree/b-link");  // both links inside
  test::write_file(tmp.path() / "outside/shared", 4096);
  fs::create_hard_link(tmp.path() / "outside/shared", place / "tree/shared-link");  // other link outside
  fs::create_directory_symlink(tmp.path() / "outside", place / "tree/link");
  test::write_text(place / "tree/ro", "read-only");
  ::chmod((place / "tree/ro").c_str(), 0444);
  for (const char* n : {"new\nline", "-rf", "bad\xff"}) test::write_text(place / "tree/sub" / n, n);

  // The second item does not exist.
  auto out = delete_permanent_list({item_of(place / "tree"), item_of(place / "gone")}, stop, rec.sink());
  ASSERT_EQ(out[0].status, S::Done) << out[0].reason;
  // A link counts as 0 bytes, as everywhere a link's size is shown; not the shared 4096 either.
  EXPECT_EQ(out[0].freed, (1u << 20) + 9u + 8u + 3u + 4u);
  EXPECT_EQ(out[1].status, S::Done);  // already gone
  EXPECT_EQ(out[1].freed, 0u);
  EXPECT_FALSE(fs::exists(place / "tree"));
  EXPECT_EQ(test::read_text(tmp.path() / "outside/keep.txt"), "outside");
  // The file with a name outside keeps its data.
  EXPECT_EQ(fs::file_size(tmp.path() / "outside/shared"), 4096u);
}

TEST_F(DeleteEngines, AFolderSwappedForALinkAfterListingLeadsNowhere) {
  test::write_text(tmp.path() / "outside/keep.txt", "outside");
  test::write_text(place / "tree/sub/file.txt", "inside");
  test::write_text(place / "tree/top.txt", "top");
  // On the first Working message, sub is moved away and replaced by a link to the outside folder.
  DeleteSink swap = [&](const DeleteProgressMsg& m) {
    if (m.kind != DeleteProgressMsg::Kind::Working) return;
    fs::rename(place / "tree/sub", tmp.path() / "moved-away");
    fs::create_directory_symlink(tmp.path() / "outside", place / "tree/sub");
  };
  auto out = delete_permanent_list({item_of(place / "tree")}, stop, swap);
  // top.txt goes, the link is not entered, and one file is reported left.
  EXPECT_EQ(out[0].status, S::Partial);
  EXPECT_EQ(out[0].files_left, 1u);
  EXPECT_EQ(test::read_text(tmp.path() / "outside/keep.txt"), "outside");
  EXPECT_EQ(test::read_text(tmp.path() / "moved-away/file.txt"), "inside");
  EXPECT_FALSE(fs::exists(place / "tree/top.txt"));
}

TEST_F(DeleteEngines, StopMidFolderLeavesAPartialAndStopsTheRest) {
  for (int i = 0; i < 300; ++i)
    test::write_text(place / "big" / std::to_string(i / 30) / std::to_string(i), "x");
  test::write_text(place / "later.txt", "later");
  int advanced = 0;
  DeleteSink sink = [&](const DeleteProgressMsg& m) {
    // Requests a stop after the 20th Advanced message.
    if (m.kind == DeleteProgressMsg::Kind::Advanced && ++advanced == 20) stop = true;
  };
  auto out = delete_permanent_list({item_of(place / "big"), item_of(place / "later.txt")}, stop, sink);
  EXPECT_EQ(out[0].status, S::Partial);
  EXPECT_EQ(out[0].reason, "按了停止，這個資料夾只刪了一部分。");
  EXPECT_GT(out[0].files_left, 0u);
  // The item after the stop is not attempted.
  EXPECT_EQ(out[1].status, S::Stopped);
  EXPECT_TRUE(fs::exists(place / "later.txt"));
  stop = true;
  // Stop is already set, so recycling moves nothing.
  auto none = recycle_list({item_of(place / "later.txt")}, stop, 700, rec.sink());
  EXPECT_EQ(none[0].status, S::Stopped);
}

TEST_F(DeleteEngines, AMountInsideBlocksTheTrashAndStaysWhenDeletedForGood) {
  test::write_text(place / "holder/plain.txt", "x");
  test::TmpfsMount mount(place / "holder/mnt");
  if (!mount.ok()) GTEST_SKIP() << "mounting a tmpfs is refused here: " << mount.why();
  test::write_text(place / "holder/mnt/on-tmpfs.txt", "kept");
  // The probe reports code 32 for a folder holding a mount.
  auto probe = recycle_probe((place / "holder").string(), stop, rec.sink());
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->code, 32);
  auto out = recycle_list({item_of(place / "holder")}, stop, 700, rec.sink());
  // The whole folder is refused, so nothing inside it is moved.
  EXPECT_EQ(out[0].status, S::Failed);
  EXPECT_NE(out[0].reason.find("整個資料夾放不進垃圾桶"), std::string::npos) << out[0].reason;
  EXPECT_TRUE(fs::exists(place / "holder/plain.txt"));

  out = delete_permanent_list({item_of(place / "holder")}, stop, rec.sink());
  // Permanent deletion removes what lies on the folder's own file system and leaves the mount's
  // content, so the result is partial.
  EXPECT_EQ(out[0].status, S::Partial);
  EXPECT_EQ(test::read_text(place / "holder/mnt/on-tmpfs.txt"), "kept");
  EXPECT_FALSE(fs::exists(place / "holder/plain.txt"));
}

TEST_F(DeleteEngines, AnItemOnAnotherFileSystemGoesToItsOwnTrash) {
  test::TmpfsMount mount(tmp.path() / "mnt");
  if (!mount.ok()) GTEST_SKIP() << "mounting a tmpfs is refused here: " << mount.why();
  test::write_text(tmp.path() / "mnt/dir/f.txt", "on tmpfs");
  test::write_text(place / "home-side.txt", "x");
  struct stat before {};
  ::lstat((tmp.path() / "mnt/dir/f.txt").c_str(), &before);
  auto out = recycle_list({item_of(tmp.path() / "mnt/dir/f.txt")}, stop, 700, rec.sink());
  ASSERT_EQ(out[0].status, S::Done) << out[0].reason;
  // The volume's own trash is ".Trash-" plus the user id at the mount's top.
  const fs::path own = tmp.path() / "mnt" / (".Trash-" + std::to_string(::geteuid()));
  struct stat after {};
  ASSERT_EQ(::lstat((own / "files/f.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // moved, not copied
  // The recorded path is relative to the mount's top.
  EXPECT_NE(test::read_text(own / "info/f.txt.trashinfo").find("Path=dir/f.txt\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_trash / "files/f.txt"));

  // A planted link in place of the trash is refused: the item stays.
  fs::remove_all(own);
  fs::create_directories(tmp.path() / "elsewhere");
  // A link now stands where the volume's trash belongs.
  fs::create_directory_symlink(tmp.path() / "elsewhere", own);
  test::write_text(tmp.path() / "mnt/g.txt", "g");
  out = recycle_list({item_of(tmp.path() / "mnt/g.txt")}, stop, 700, rec.sink());
  EXPECT_EQ(out[0].status, S::Failed);
  EXPECT_TRUE(fs::exists(tmp.path() / "mnt/g.txt"));
  // Nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
}

TEST_F(DeleteEngines, WhatAnOrdinaryUserMayNotRemoveStaysWithThePermissionText) {
  test::write_text(place / "tree/mine.txt", "x");
  test::write_text(place / "tree/locked/theirs.txt", "y");
  ::chmod(place.c_str(), 0777);
  ::chown((place / "tree").c_str(), 65534, 65534);
  ::chown((place / "tree/mine.txt").c_str(), 65534, 65534);
  ::chmod((place / "tree/locked").c_str(), 0755);  // root's: the ordinary user cannot remove from it
  ::chmod(tmp.path().c_str(), 0755);
  // The item is described before the switch to the other user.
  auto item = item_of(place / "tree");
  // run_as_nobody runs the deletion as user 65534 and returns the status number and reason as
  // text, or nullopt when it cannot switch.
  auto answer = test::run_as_nobody([&] {
    std::atomic<bool> never{false};
    auto out = delete_permanent_list({item}, never, [](const DeleteProgressMsg&) {});
    return std::to_string(static_cast<int>(out[0].status)) + "|" + out[0].reason;
  });
  if (!answer) GTEST_SKIP() << "cannot run as user 65534 here";
  EXPECT_EQ(*answer,
            std::to_string(static_cast<int>(S::Partial)) + "|沒有權限刪除（可能是系統或其他使用者的檔案）。");
  // The root-owned file stays while the user's own file goes, making the result partial.
  EXPECT_TRUE(fs::exists(place / "tree/locked/theirs.txt"));
  EXPECT_FALSE(fs::exists(place / "tree/mine.txt"));
}

TEST_F(DeleteEngines, AKilledRecycleLosesNothing) {
  for (int i = 0; i < 1000; ++i) test::write_text(place / ("f" + std::to_string(i)), "data");
  std::vector<DeleteJobItem> items;
  for (int i = 0; i < 1000; ++i) items.push_back(item_of(place / ("f" + std::to_string(i))));
  // The child recycles 1000 files and is killed 30 ms later.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<bool> never{false};
    recycle_list(items, never, 700, [](const DeleteProgressMsg&) {});
    ::_exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto recs = records(home_trash);
  size_t in_trash = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string n = "f" + std::to_string(i);
    bool here = fs::exists(place / n);
    bool trashed = fs::exists(home_trash / "files" / n);
    // Each file is in exactly one of the two places, and every trashed one has a record naming
    // where it came from.
    EXPECT_NE(here, trashed) << n;
    if (trashed) {
      ++in_trash;
      EXPECT_EQ(recs[n], (place / n).string()) << n;
    }
  }
  RecordProperty("in_trash", static_cast<int>(in_trash));
}

TEST(DeleteRules, BatchSizesAndReasons) {
  struct Case {
    uint64_t b, e, want;
  };
  // Each case gives a batch size and an elapsed value, with 700 as the second argument: 8 at 350
  // gives 16, 8 at 100 gives 32, 1000 at 100 gives 2000, and 1 at 900 stays 1.
  for (Case c : {Case{8, 350, 16}, Case{8, 100, 32}, Case{1000, 100, 2000}, Case{1, 900, 1}, Case{1, 1, 4}})
    EXPECT_EQ(next_batch_size(c.b, 700, c.e), c.want) << c.b << " " << c.e;

  test::TempDir d;
  test::write_text(d.path() / "f", "x");
  // The text depends on whether the path still exists, the error number, and whether it is a
  // folder.
  EXPECT_EQ(delete_failure_reason((d.path() / "none").string(), std::nullopt),
            "找不到這個項目（可能已經被刪除或移動）。");
  EXPECT_EQ(delete_failure_reason((d.path() / "f").string(), EACCES),
            "沒有權限刪除（可能是系統或其他使用者的檔案）。");
  EXPECT_EQ(delete_failure_reason((d.path() / "f").string(), EBUSY),
            "檔案正在被其他程式使用；關閉那個程式後再試一次。");
  EXPECT_EQ(delete_failure_reason(d.str(), std::nullopt),
            "資料夾裡有檔案正在被其他程式使用或沒有權限，所以沒有整個刪除。");
  EXPECT_EQ(delete_failure_reason((d.path() / "f").string(), std::nullopt), "無法刪除（原因不明）。");
  std::string long_path = "/";
  for (int i = 0; i < 25; ++i) long_path += "abcdefghi/";
  long_path += "aaaaaaaa";  // 259 units
  // A missing 259-unit path reads as not found; one more unit gives the path-too-long text
  // instead.
  EXPECT_EQ(delete_failure_reason(long_path, std::nullopt), "找不到這個項目（可能已經被刪除或移動）。");
  EXPECT_EQ(delete_failure_reason(long_path + "b", std::nullopt),
            "路徑太長，垃圾桶無法處理（進階模式可以直接永久刪除）。");
}

TEST(DeleteRules, RunningToolsAndTheTestHooks) {
  // Categories map to tool names found among running process names without regard to case; a
  // versioned interpreter name still matches, while "nodejs-helper" does not count.
  EXPECT_EQ(running_tools({"pycache", "python-venv"}, {"python3.11", "PYTHONW"}),
            std::vector<std::string>{"Python"});
  EXPECT_EQ(running_tools({"browser-cache"}, {"CHROME", "firefox"}),
            (std::vector<std::string>{"Chrome", "Firefox"}));
  EXPECT_EQ(running_tools({"node-modules", "dev-caches"}, {"node", "code"}),
            (std::vector<std::string>{"Node.js", "VS Code"}));
  EXPECT_TRUE(running_tools({"unknown"}, {"node"}).empty());
  EXPECT_TRUE(running_tools({"node-modules"}, {"nodejs-helper"}).empty());

  test::TempDir d;
  test::EnvVar hooks("KORVELUND_TEST_HOOKS", "1");
  {
    test::EnvVar bin("KORVELUND_TEST_BIN", "5000000,1000");
    EXPECT_FALSE(test_hook_env("KORVELUND_TEST_BIN"));  // no data-folder override
  }
  test::EnvVar data("KORVELUND_DATA_DIR", d.str());
  struct Case {
    const char* value;
    uint64_t bytes;
    std::optional<uint64_t> capacity;
  };
  // The value is "bytes,capacity": spaces and a plus sign are accepted, unreadable bytes give 0
  // and an empty capacity gives none; the hook always reports 30 items.
  for (Case c : {Case{"5000000,1000", 5000000, 1000}, Case{" +42 , 7 ", 42, 7}, Case{"abc,1000", 0, 1000},
                 Case{"5000000,", 5000000, std::nullopt}}) {
    test::EnvVar bin("KORVELUND_TEST_BIN", c.value);
    BinInfo b = bin_info_for_volume("/");
    EXPECT_EQ(b.items, 30u) << c.value;
    EXPECT_EQ(b.bytes, c.bytes) << c.value;
    EXPECT_EQ(b.capacity, c.capacity) << c.value;
    EXPECT_FALSE(b.disabled);
  }
  // A default BinInfo serialises with capacity as null.
  EXPECT_EQ(bin_info_json(BinInfo{}), R"({"items":0,"bytes":0,"capacity":null,"disabled":false})");
  // Only digits with an optional leading plus parse; a bare plus or a trailing letter gives
  // nothing.
  EXPECT_EQ(parse_hook_ms("+12"), 12u);
  EXPECT_FALSE(parse_hook_ms("+"));
  EXPECT_FALSE(parse_hook_ms("1x"));

  // The simulated trash: process id, a running k and the name, never replacing.
  test::EnvVar fake("KORVELUND_FAKE_RECYCLE", (d.path() / "fake").string());
  test::write_text(d.path() / "a/same", "1");
  test::write_text(d.path() / "b/same", "2");
  // Two files with the same name from different folders are both recycled with status 0.
  auto errs = recycle_paths({(d.path() / "a/same").string()});
  auto errs2 = recycle_paths({(d.path() / "b/same").string()});
  EXPECT_EQ(errs[0], 0);
  EXPECT_EQ(errs2[0], 0);
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(d.path() / "fake")) {
    ++n;
    // Each simulated trash entry starts with this process's id.
    EXPECT_TRUE(e.path().filename().string().starts_with(std::to_string(::getpid()) + "-"));
    EXPECT_TRUE(e.path().filename().string().ends_with("-same"));
  }
  // Both entries exist, so the second did not replace the first.
  EXPECT_EQ(n, 2u);
}

}  // namespace
}  // namespace kv
