/*
 * Checks how the app picks, creates and migrates its data folder: the override variables, a base
 * taken from XDG_DATA_HOME or the home folder, the choice between the new and the legacy folder,
 * and a move from legacy to new that is checked by counting files and JSON records before and
 * after. data_folder_migrate does the move; its hooks let tests change the folders around the
 * rename, and data_notice_for turns the outcome into a message. Tests that need permission checks
 * to apply drop to user nobody in a child process. The notice cell is tested in a forked child
 * because it can be set only once per process.
 */
#include "app/datadir.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pwd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/support.h"
#include "fixtures/as_nobody.h"

namespace kv::app {
namespace {

namespace fs = std::filesystem;

// The new override wins when it is non-empty; an empty value counts as unset, so an empty new one
// falls back to the legacy one, and both empty means no override.
TEST(DataDir, OverrideOrder) {
  struct Case {
    std::optional<std::string> korvelund, dale;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt}, {"", "/d", "/d"},       {"/k", "/d", "/k"},
      {std::nullopt, "", std::nullopt},           {"", "", std::nullopt}, {"/k", std::nullopt, "/k"},
  };
  for (const auto& c : cases) {
    test::EnvGuard env;
    env.set("KORVELUND_DATA_DIR", c.korvelund);
    env.set("DALE_MARK_DATA_DIR", c.dale);
    EXPECT_EQ(data_dir_override(), c.want)
        << c.korvelund.value_or("(unset)") << " " << c.dale.value_or("(unset)");
  }
}

TEST(DataDir, BaseFollowsXdgThenHome) {
  test::EnvGuard env;
  // A trailing slash on XDG_DATA_HOME is dropped, and the two candidates are the new and the
  // legacy folder names under that base.
  env.set("XDG_DATA_HOME", "/srv/xdg/");
  env.set("HOME", "/home/someone");
  EXPECT_EQ(data_dir_base(), "/srv/xdg");
  EXPECT_EQ(data_dir_candidates().fresh, "/srv/xdg/Korvelund");
  EXPECT_EQ(data_dir_candidates().legacy, "/srv/xdg/dale-mark");
  env.set("XDG_DATA_HOME", "relative/path");  // not absolute: ignored
  // An XDG_DATA_HOME that is relative or unset falls back to HOME plus .local/share.
  EXPECT_EQ(data_dir_base(), "/home/someone/.local/share");
  env.set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(data_dir_base(), "/home/someone/.local/share");
  // Without HOME the account's home folder counts; never a shared temporary folder.
  env.set("HOME", std::nullopt);
  std::string base = data_dir_base();
  EXPECT_NE(base, "/tmp");
  EXPECT_NE(base, fs::temp_directory_path().string());
}

TEST(DataDir, AMissingAccountHomeIsNotUsed) {
  // User nobody's home (/nonexistent) does not exist: nothing could be saved below it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to an ordinary user";
  // The child runs as uid 65534, as the owner check below confirms, and the test needs that
  // account's home folder to be missing.
  struct passwd* pw = ::getpwuid(65534);
  if (!pw || fs::exists(pw->pw_dir)) GTEST_SKIP() << "user 65534 has a home folder here";
  test::TempDir tmp;
  const std::string shared = tmp / "shared-tmp";
  fs::create_directory(shared);
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(shared.c_str(), 01777);
  test::EnvGuard env;
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  // With no usable home, the base becomes a per-uid folder under TMPDIR; the shared folder gets
  // the sticky, world-writable mode of a shared temporary folder, and tmp is opened to 0755 so the
  // child can reach it.
  env.set("TMPDIR", shared);
  auto got = test::run_as_nobody([] { return data_dir_base(); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, shared + "/korvelund-65534");
  // The folder is created owned by that user and private to it.
  struct stat st {};
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

class DataDirRules : public ::testing::Test {
 protected:
  // XDG_DATA_HOME points at tmp and both overrides are unset, so data_dir chooses only between the
  // two candidate folders.
  void SetUp() override {
    env.set("XDG_DATA_HOME", tmp.path());
    env.set("KORVELUND_DATA_DIR", std::nullopt);
    env.set("DALE_MARK_DATA_DIR", std::nullopt);
    legacy = tmp / "dale-mark";
    fresh = tmp / "Korvelund";
  }
  test::EnvGuard env;
  test::TempDir tmp;
  std::string legacy, fresh;
};

TEST_F(DataDirRules, ChoosesTheExistingFolder) {
  // The new folder wins when neither or both exist; the legacy one wins only when it alone exists,
  // and active_data_dir follows an override over both.
  EXPECT_EQ(data_dir(), fresh);  // neither exists
  fs::create_directory(legacy);
  EXPECT_EQ(data_dir(), legacy);
  fs::create_directory(fresh);
  EXPECT_EQ(data_dir(), fresh);
  EXPECT_EQ(active_data_dir(), fresh);
  env.set("KORVELUND_DATA_DIR", tmp / "other");
  EXPECT_EQ(active_data_dir(), tmp / "other");
}

TEST_F(DataDirRules, APlainFileIsNotAFolder) {
  // A plain file with the legacy name is ignored and needs no move; a plain file with the new name
  // keeps data_dir on the legacy folder and makes the move fail without touching it.
  test::write_text(legacy, "x");
  EXPECT_EQ(data_dir(), fresh);
  EXPECT_EQ(data_folder_migrate(legacy, fresh).kind, DataMigration::Kind::NotNeeded);

  fs::remove(legacy);
  fs::create_directory(legacy);
  test::write_text(fresh, "in the way");
  EXPECT_EQ(data_dir(), legacy);
  DataMigration m = data_folder_migrate(legacy, fresh);
  ASSERT_EQ(m.kind, DataMigration::Kind::Failed);
  EXPECT_EQ(m.text, "新位置 " + fresh + " 已經有同名的檔案，不是資料夾");
  EXPECT_TRUE(fs::is_directory(legacy));
  EXPECT_EQ(data_notice_for(m, legacy, fresh).kind, "failed");
}

TEST_F(DataDirRules, EnsureCreatesAPrivateFolder) {
  // Missing parents are created and the last folder gets mode 0700; a path that runs through a
  // regular file cannot be created, so the call returns an error.
  env.set("KORVELUND_DATA_DIR", tmp / "a/b/data");
  auto dir = ensure_data_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, tmp / "a/b/data");
  struct stat st;
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  test::write_text(tmp / "file", "");
  env.set("KORVELUND_DATA_DIR", tmp / "file/data");
  EXPECT_FALSE(ensure_data_dir());
}

// Scalars and null count as one record, an array counts its elements, and an empty object counts
// none; the object cases fix the counts expected for objects holding arrays.
TEST(FolderInventory, RecordCounts) {
  struct Case {
    const char* json;
    uint64_t count;
  } cases[] = {
      {R"({"n":1,"list":[1,2,3]})", 3},
      {R"({"a":[1],"b":2,"c":3})", 3},
      {"[1,2]", 2},
      {R"("text")", 1},
      {"{}", 0},
      {"42", 1},
      {"null", 1},
      {R"({"a":{},"b":[1,2]})", 2},
      {R"({"b":[1],"a":[1,2,3]})", 3},  // first array in name order
  };
  for (const auto& c : cases) EXPECT_EQ(json_record_count(c.json), c.count) << c.json;
}

// Eight entries count as files: the seven written files plus the symlink, which is counted at its
// own size, the length of its target text, and is not followed. Empty or unparseable files and the
// bare .json name add no record entry, and the extension match ignores case.
TEST(FolderInventory, CountsFilesBytesAndReadableJson) {
  test::TempDir tmp;
  std::string root = tmp / "data";
  const std::string history = R"({"entries":[1,2,3,4,5,6,7,8,9,10,11,12]})";
  test::write_text(root + "/history.json", history);
  test::write_text(root + "/tags.json", "[1,2,3]");
  test::write_text(root + "/empty.json", "");
  test::write_text(root + "/bad.JSON", "{nope");
  test::write_text(root + "/sub/deep/Basket.Json", "[{}]");
  test::write_text(root + "/.json", "[1]");
  test::write_text(root + "/index.bin", std::string(100, 'x'));
  fs::create_directory_symlink("/usr", root + "/link-to-folder");
  auto inv = folder_inventory(root);
  ASSERT_TRUE(inv) << inv.error();
  EXPECT_EQ(inv->files, 8u);
  uint64_t want_bytes = history.size() + 7 + 0 + 5 + 4 + 3 + 100 + std::string("/usr").size();
  EXPECT_EQ(inv->bytes, want_bytes);
  std::map<std::string, uint64_t> want{{"history.json", 12}, {"sub/deep/Basket.Json", 1}, {"tags.json", 3}};
  EXPECT_EQ(inv->records, want);
  // The text gives the file count, then each record entry in path order; with no records, only the
  // count remains.
  EXPECT_EQ(folder_inventory_text(*inv),
            "8 個檔案、history.json 12 筆、sub/deep/Basket.Json 1 筆、tags.json 3 筆");
  EXPECT_EQ(folder_inventory_text(FolderInventory{5, 10, {}}), "5 個檔案");
  EXPECT_FALSE(folder_inventory(tmp / "missing"));
}

class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    legacy = tmp / "dale-mark";
    fresh = tmp / "Korvelund";
    test::write_text(legacy + "/history.json", "[1,2]");
    test::write_text(legacy + "/indexes/a.dmki", "abc");
  }
  test::TempDir tmp;
  std::string legacy, fresh;
};

TEST_F(Migration, MovesOnceWithMatchingCounts) {
  // A successful move takes the whole folder: legacy is gone, the new one holds both files (5 + 3
  // = 8 bytes), and a second call finds nothing to move.
  DataMigration m = data_folder_migrate(legacy, fresh);
  ASSERT_EQ(m.kind, DataMigration::Kind::Moved) << m.text;
  EXPECT_EQ(m.inventory.files, 2u);
  EXPECT_EQ(m.inventory.bytes, 8u);
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(test::read_text(fresh + "/indexes/a.dmki"), "abc");
  DataNotice n = data_notice_for(m, legacy, fresh);
  EXPECT_EQ(n.kind, "moved");
  EXPECT_EQ(n.message, "你的存檔、標記和操作紀錄已搬到新位置 " + fresh + "（2 個檔案，筆數都核對過）。");
  EXPECT_EQ(data_folder_migrate(legacy, fresh).kind, DataMigration::Kind::NotNeeded);
}

TEST_F(Migration, BothFoldersPresentLeavesTheLegacyOneAlone) {
  // When the new folder already exists, the legacy one is left alone even though the new one is
  // empty; a default DataMigration yields an empty notice kind.
  fs::create_directory(fresh);
  EXPECT_EQ(data_folder_migrate(legacy, fresh).kind, DataMigration::Kind::NotNeeded);
  EXPECT_TRUE(fs::exists(legacy + "/history.json"));
  EXPECT_FALSE(fs::exists(fresh + "/history.json"));
  EXPECT_EQ(data_notice_for(DataMigration{}, legacy, fresh).kind, "");
}

TEST_F(Migration, CountMismatchRenamesBack) {
  MigrateHooks hooks;
  // after_rename runs between the rename and the recount; one added record makes the counts
  // differ, so the folder is renamed back, legacy is a folder again and the new path is gone.
  hooks.after_rename = [&] { test::write_text(fresh + "/history.json", "[1,2,3]"); };
  DataMigration m = data_folder_migrate(legacy, fresh, hooks);
  ASSERT_EQ(m.kind, DataMigration::Kind::Failed);
  EXPECT_EQ(m.text, "搬完的筆數不一樣（搬前 2 個檔案、history.json 2 筆；搬後 2 個檔案、history.json 3 筆）");
  EXPECT_TRUE(fs::is_directory(legacy));
  EXPECT_FALSE(fs::exists(fresh));
  DataNotice n = data_notice_for(m, legacy, fresh);
  EXPECT_EQ(n.kind, "failed");
  EXPECT_EQ(n.message, "資料夾還沒搬到新位置：" + m.text + "。這次先照舊使用 " + legacy +
                           "，資料都還在，下次開啟會再試一次。");
}

TEST_F(Migration, FailedRenameBackKeepsTheDataInTheNewFolder) {
  MigrateHooks hooks;
  // A file at the legacy path blocks the rename back, so the failure text adds where the data now
  // lives along with the system error.
  hooks.after_rename = [&] {
    test::write_text(fresh + "/extra.txt", "x");
    test::write_text(legacy, "now a file");  // the rename back cannot replace it
  };
  DataMigration m = data_folder_migrate(legacy, fresh, hooks);
  ASSERT_EQ(m.kind, DataMigration::Kind::Failed);
  EXPECT_EQ(
      m.text,
      "搬完的筆數不一樣（搬前 2 個檔案、history.json 2 筆；搬後 3 個檔案、history.json 2 筆）；資料留在 " +
          fresh + "（File exists (os error 17)）");
  EXPECT_TRUE(fs::is_directory(fresh));
}

TEST_F(Migration, RenameFailureNamesTheReason) {
  MigrateHooks hooks;
  // before_rename creates the new folder first, so the rename itself fails with the system error
  // in the text, and the legacy data stays.
  hooks.before_rename = [&] { fs::create_directory(fresh); };
  DataMigration m = data_folder_migrate(legacy, fresh, hooks);
  ASSERT_EQ(m.kind, DataMigration::Kind::Failed);
  EXPECT_EQ(m.text, "沒辦法搬過去：File exists (os error 17)");
  EXPECT_TRUE(fs::exists(legacy + "/history.json"));
  // Errors for files in use map to one fixed text.
  EXPECT_EQ(move_failure_reason(EBUSY), "裡面有檔案正在被使用（可能是舊版還開著）");
  EXPECT_EQ(move_failure_reason(ETXTBSY), "裡面有檔案正在被使用（可能是舊版還開著）");
  // A refused permission is no file in use: the system's own text says what happened.
  EXPECT_EQ(move_failure_reason(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(move_failure_reason(EPERM), "Operation not permitted (os error 1)");
}

TEST_F(Migration, TwoInstancesAtOnceBothSucceed) {
  // The first holds the move lock while it renames; the second waits, then finds the move done.
  MigrateHooks slow;
  // Both threads sleep before renaming; the move lock makes the second one wait, so exactly one
  // reports Moved, neither fails, and the data arrives once.
  slow.before_rename = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  DataMigration a, b;
  std::thread first([&] { a = data_folder_migrate(legacy, fresh, slow); });
  std::thread second([&] { b = data_folder_migrate(legacy, fresh, slow); });
  first.join();
  second.join();
  EXPECT_NE(a.kind, DataMigration::Kind::Failed) << a.text;
  EXPECT_NE(b.kind, DataMigration::Kind::Failed) << b.text;
  EXPECT_EQ((a.kind == DataMigration::Kind::Moved) + (b.kind == DataMigration::Kind::Moved), 1);
  EXPECT_EQ(test::read_text(fresh + "/history.json"), "[1,2]");
}

TEST_F(Migration, UnreadableLegacyFolderFails) {
  // Root reads every folder, so the move runs as an ordinary user in a child process.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to an ordinary user";
  // nobody cannot read a folder with mode 0 inside legacy, so the move fails before anything is
  // moved and the legacy data stays; the mode is restored once the child returns.
  fs::create_directory(legacy + "/locked");
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod((legacy + "/locked").c_str(), 0);
  auto got = test::run_as_nobody([&] {
    DataMigration m = data_folder_migrate(legacy, fresh);
    // The child returns F followed by the text when the move failed, so one string carries both
    // the outcome and the message.
    return (m.kind == DataMigration::Kind::Failed ? "F" : "?") + m.text;
  });
  ::chmod((legacy + "/locked").c_str(), 0700);
  ASSERT_TRUE(got) << "the move as an ordinary user did not finish";
  EXPECT_EQ(*got, "F讀不到舊的資料夾（Permission denied (os error 13)）");
  EXPECT_TRUE(fs::exists(legacy + "/history.json"));
}

TEST(DataNotice, CellIsSetOnce) {
  // The cell lives for the whole process; a child keeps other tests' notices out of it.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only the first set succeeds; the second returns false, and the first notice stays.
    bool first = data_notice_set({"moved", "first"});
    bool second = data_notice_set({"failed", "second"});
    auto n = data_notice_get();
    ::_exit(first && !second && n && n->kind == "moved" && n->message == "first" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kv::app
