// The move commands through the router, onto a loop-mounted ext4 image as the fixed drive, and the
// journal's recovery after a child was killed at each step.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/move.h"
#include "app/commands/refresh.h"
#include "app/commands/registry.h"
#include "app/history.h"
#include "app/router.h"
#include "app/state.h"
#include "app/support.h"
#include "core/model/tree.h"
#include "core/ops/junctions.h"
#include "platform/fs.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// An ext4 image mounted through a loop device, standing for a second fixed disk.
class Ext4Image {
 public:
  // Creates a 96 MiB file, formats it ext4 and loop-mounts it at dir/mnt. ok() stays false if
  // formatting or mounting fails, and SetUp then skips the test.
  explicit Ext4Image(const std::string& dir) : mnt_(dir + "/mnt") {
    const std::string img = dir + "/disk.img";
    fs::create_directories(mnt_);
    int status = 0;
    test::write_text(img, "");
    // truncate grows the file written just before, without writing data. mkfs output and errors go
    // into out through the 2>&1.
    std::string out = run("truncate -s 96M '" + img + "' && mkfs.ext4 -q -F '" + img + "' 2>&1", status);
    if (status != 0) return;
    run("mount -o loop '" + img + "' '" + mnt_ + "' 2>&1", status);
    ok_ = status == 0;
  }
  ~Ext4Image() {
    // MNT_DETACH detaches the mount even while files under it are still open.
    if (ok_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  const std::string& mount() const { return mnt_; }

 private:
  // Runs cmd through the shell and returns its standard output. status gets pclose's wait status,
  // or -1 when popen fails.
  static std::string run(const std::string& cmd, int& status) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return status = -1, out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = ::pclose(p);
    return out;
  }
  std::string mnt_;
  bool ok_ = false;
};

// A node's children occupy child_count consecutive slots from first_child; this counts those not
// marked removed. A node whose first_child is NO_NODE counts 0.
uint32_t live_children(const Tree& t, uint32_t id) {
  uint32_t n = 0;
  const Node& node = t.nodes[id];
  for (uint32_t c = 0; node.first_child != NO_NODE && c < node.child_count; ++c)
    if (!t.nodes[node.first_child + c].removed()) ++n;
  return n;
}

class MoveCommands : public ::testing::Test {
 protected:
  // proj holds 1000 + 500 = 1500 bytes in two files, the size move_plan reports. The environment
  // is set so each test starts with its own data folder, the other data-folder variable unset, and
  // hooks off.
  void SetUp() override {
    image = std::make_unique<Ext4Image>(disk.path());
    if (!image->ok()) GTEST_SKIP() << "a loop-mounted ext4 image cannot be made here";
    env.set("KORVELUND_DATA_DIR", data.path());
    env.set("DALE_MARK_DATA_DIR", std::nullopt);
    env.set("KORVELUND_TEST_HOOKS", std::nullopt);
    test::write_text(disk / "root/proj/a.txt", std::string(1000, 'a'));
    test::write_text(disk / "root/proj/sub/b.txt", std::string(500, 'b'));
    test::write_text(disk / "root/other.txt", "o");
  }
  void start() {
    // The router is built here rather than in SetUp, so a test can set variables first; the forked
    // child also builds its own. disk/root is then scanned and installed as the current scan that
    // the commands and id_of read.
    router = std::make_unique<Router>(state, AppHandle{}, RouterThreads{2, 4});
    register_all_commands(*router);
    auto fresh = scan_folder_with_rules(disk / "root");
    ASSERT_TRUE(fresh);
    shared = fresh->shared;
    install_scan(state, {shared, take_scan_id(state)});
  }
  uint32_t id_of(const std::string& rel) {
    // The tree is read under its lock, and value() throws if the path is not in it.
    std::lock_guard l(shared->tree_lock);
    return find_path(shared->tree, disk / ("root/" + rel)).value();
  }
  Reply call(std::string_view name, json args = json::object()) {
    std::promise<Reply> p;
    auto f = p.get_future();
    router->dispatch(name, args.dump(), [&](Reply r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return f.get();
  }
  // Polls move_status every 50 ms, at most 600 times (about 30 s), until running is false. It
  // returns the last status either way.
  json status_when_done() {
    json s;
    for (int i = 0; i < 600; ++i) {
      s = json::parse(call("move_status").body);
      if (!s["running"].get<bool>()) break;
      std::this_thread::sleep_for(50ms);
    }
    return s;
  }

  test::TempDir disk;
  test::TempDir data;
  test::EnvGuard env;
  std::unique_ptr<Ext4Image> image;
  AppState state;
  std::unique_ptr<Router> router;
  std::shared_ptr<ScanShared> shared;
};

TEST_F(MoveCommands, MoveThereAndBack) {
  start();
  EXPECT_EQ(
      call("move_status").body,
      R"({"running":false,"back":false,"stage":0,"doneBytes":0,"totalBytes":0,"doneFiles":0,"totalFiles":0,"result":null})");
  const uint32_t proj = id_of("proj");
  json plan = json::parse(call("move_plan", {{"id", proj}}).body);
  EXPECT_EQ(plan["size"], 1500);
  EXPECT_EQ(plan["etaSecs"], 1);
  EXPECT_TRUE(plan["blocked"].is_null());
  json target;
  // The plan lists each candidate drive; the test picks the entry whose drive is the ext4 mount.
  // Its dest is a fixed folder on that drive plus the folder's own name.
  for (const json& t : plan["targets"])
    if (t["drive"] == image->mount()) target = t;
  ASSERT_FALSE(target.is_null()) << plan.dump();
  EXPECT_EQ(target["dest"], image->mount() + "/Korvelund 搬過來的資料夾/proj");
  EXPECT_TRUE(target["ok"].get<bool>());
  EXPECT_EQ(json::parse(call("move_plan", {{"id", id_of("other.txt")}}).body)["blocked"], "只能搬資料夾。");
  EXPECT_EQ(call("move_start", {{"id", proj}, {"drive", "/nowhere"}}).body, "找不到這顆磁碟");

  test::StderrCapture err;
  // move_start answers null at once and the move runs in the background; the result is read from
  // move_status.
  ASSERT_EQ(call("move_start", {{"id", proj}, {"drive", image->mount()}}).body, "null");
  json s = status_when_done();
  std::string log = err.text();
  ASSERT_TRUE(s["result"]["ok"].get<bool>()) << s.dump();
  EXPECT_EQ(s["result"]["message"], "搬好了，原位置留了捷徑");
  EXPECT_EQ(s["result"]["drives"].size(), 2u);
  EXPECT_EQ(s["stage"], 5);
  const std::string dest = target["dest"];
  EXPECT_EQ(junction_target(disk / "root/proj"), dest);
  EXPECT_EQ(test::read_text(dest + "/sub/b.txt"), std::string(500, 'b'));
  EXPECT_NE(log.find("[move] " + (disk / "root/proj") + " -> " + dest + " (2 files, 0.0 MB) in "),
            std::string::npos)
      << log;
  {
    // Once the move finishes, the live tree shows proj as a link: no live children, size 0 and the
    // reparse flag, without a new scan.
    std::lock_guard l(shared->tree_lock);
    const Node& n = shared->tree.nodes[proj];
    EXPECT_EQ(live_children(shared->tree, proj), 0u);
    EXPECT_EQ(n.size, 0u);
    EXPECT_TRUE(n.flags & FLAG_REPARSE);
  }
  auto entries = history_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "move");
  EXPECT_EQ(entries[0].target, dest);
  EXPECT_EQ(json::parse(call("move_plan", {{"id", proj}}).body)["blocked"],
            "這個資料夾已經是捷徑（已經搬過了）；要還原請用「搬回來」。");

  // Moving back restores the files and removes dest. It adds a move-back entry and marks the move
  // entry undone with a note, and the node regains its 2 children and 1500 bytes.
  ASSERT_EQ(call("move_back_start", {{"id", proj}}).body, "null");
  s = status_when_done();
  ASSERT_TRUE(s["result"]["ok"].get<bool>()) << s.dump();
  EXPECT_EQ(s["result"]["message"], "已搬回原位置");
  EXPECT_TRUE(s["back"].get<bool>());
  EXPECT_EQ(test::read_text(disk / "root/proj/a.txt"), std::string(1000, 'a'));
  EXPECT_FALSE(fs::exists(dest));
  entries = history_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, "move-back");
  EXPECT_TRUE(entries[1].undone);
  EXPECT_EQ(entries[1].note, "已搬回原位置");
  {
    std::lock_guard l(shared->tree_lock);
    EXPECT_EQ(live_children(shared->tree, proj), 2u);
    EXPECT_EQ(shared->tree.nodes[proj].size, 1500u);
    EXPECT_FALSE(shared->tree.nodes[proj].flags & FLAG_REPARSE);
  }
  // An entry already undone can't be moved back again, and id 1 names no entry.
  EXPECT_EQ(call("history_move_back", {{"id", entries[1].id}}).body, "這筆不能搬回來");
  EXPECT_EQ(call("history_move_back", {{"id", 1}}).body, "找不到這筆紀錄");
}

TEST_F(MoveCommands, OnlyOneJobAndOnlyRecordedLinks) {
  env.set("KORVELUND_TEST_HOOKS", "1");
  // The slowed copy keeps the first job running long enough for the second command to find it busy
  // and for the cancel to land mid-copy.
  env.set("KORVELUND_TEST_SLOW_COPY_MS", "400");
  // The user's own link to a folder on the image: never moved back.
  fs::create_directories(image->mount() + "/mine");
  ASSERT_TRUE(create_junction(disk / "root/mylink", image->mount() + "/mine"));
  start();
  ASSERT_EQ(call("move_start", {{"id", id_of("proj")}, {"drive", image->mount()}}).body, "null");
  EXPECT_EQ(call("move_back_start", {{"id", id_of("mylink")}}).body, "另一個搬家還在進行");
  // The cancel leaves proj a real folder and records nothing in history.
  EXPECT_EQ(call("move_cancel").body, "null");
  json s = status_when_done();
  EXPECT_FALSE(s["result"]["ok"].get<bool>());
  EXPECT_EQ(s["result"]["message"], "已取消，原資料夾沒有任何變動。");
  EXPECT_EQ(s["result"]["drives"].size(), 2u);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(disk / "root/proj")));
  EXPECT_TRUE(history_entries().empty());

  // mylink appears in no history entry. The job itself refuses it with a result message and no
  // drives, and leaves both the link and its target in place.
  ASSERT_EQ(call("move_back_start", {{"id", id_of("mylink")}}).body, "null");
  s = status_when_done();
  EXPECT_EQ(s["result"]["message"], "這不是搬過的資料夾（不是捷徑）。");
  EXPECT_EQ(s["result"]["drives"], json::array());
  EXPECT_TRUE(fs::is_symlink(disk / "root/mylink"));
  EXPECT_TRUE(fs::exists(image->mount() + "/mine"));

  // The entry names a plain file, so history_move_back refuses because the recorded path is no
  // longer a link.
  history_append(history_entry_new("move", {{disk / "root/other.txt", 1, true}}, 1, "/x", "搬好了"));
  EXPECT_EQ(call("history_move_back", {{"id", history_entries()[0].id}}).body,
            "原位置已經不是捷徑，可能已經搬回來了");
}

// A child moves the folder and is killed right after the journal names `step`; the parent then recovers.
TEST_F(MoveCommands, AKilledMoveIsEndedFromItsJournal) {
  const std::string src = disk / "root/proj";
  // For each step, a forked child starts a move set to be killed right after its journal names
  // that step. The sleep and _exit(3) run only if the kill never comes, and then the SIGKILL check
  // fails.
  for (const char* step : {"copy", "verify", "switch", "placed", "delete"}) {
    SCOPED_TRACE(step);
    // Each round starts without the destination folder and with an empty history.
    fs::remove_all(image->mount() + "/Korvelund 搬過來的資料夾");
    fs::remove(data.path() + "/history.json");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The variables are set before start() so the child's router and move see them; the parent's
    // environment stays unchanged.
    if (pid == 0) {
      ::setenv("KORVELUND_TEST_HOOKS", "1", 1);
      ::setenv("KORVELUND_TEST_MOVE_KILL_AT", step, 1);
      start();
      call("move_start", {{"id", id_of("proj")}, {"drive", image->mount()}});
      std::this_thread::sleep_for(20s);
      ::_exit(3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    test::StderrCapture err;
    // The parent recovers from the journal left in the data folder. After "delete" the move is
    // completed as a link with its history entry; at every earlier step it is rolled back to the
    // original folder. In both cases the temporary names and the journal are gone afterwards.
    move_recover();
    EXPECT_NE(err.text().find(std::string("[move] recovered ") + src + " (" + step + ")"), std::string::npos);
    const std::string dest = image->mount() + "/Korvelund 搬過來的資料夾/proj";
    if (std::string_view(step) == "delete") {
      EXPECT_EQ(junction_target(src), dest);
      EXPECT_EQ(test::read_text(dest + "/a.txt"), std::string(1000, 'a'));
      ASSERT_EQ(history_entries().size(), 1u);
      EXPECT_EQ(history_entries()[0].target, dest);
      // Put it back for the next round.
      fs::remove(src);
      fs::copy(dest, src, fs::copy_options::recursive);
      fs::remove_all(dest);
    } else {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(src)));
      EXPECT_EQ(test::read_text(src + "/sub/b.txt"), std::string(500, 'b'));
      EXPECT_FALSE(fs::exists(dest));
      EXPECT_TRUE(history_entries().empty());
    }
    EXPECT_FALSE(fs::exists(src + ".dmk-moving"));
    EXPECT_FALSE(fs::exists(dest + ".dmk-partial"));
    EXPECT_FALSE(fs::exists(data.path() + "/move-journal.json"));
  }
}

}  // namespace
}  // namespace kv::app
