// open_index and saved_indexes on real index files: a saved scan made current again with one
// "saved" progress event, refusals that leave the loaded scan alone, and the listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/refresh.h"
#include "app/commands/registry.h"
#include "app/router.h"
#include "app/scanthread.h"
#include "app/state.h"
#include "app/support.h"
#include "core/model/index.h"
#include "core/model/save.h"
#include "core/model/tree.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Keeps each event name and JSON under a lock, since emit can be called from scan threads. taken
// returns a copy.
struct Recorder : EventSink {
  void emit(std::string_view event, std::string_view json) override {
    std::lock_guard l(lock);
    events.emplace_back(std::string(event), std::string(json));
  }
  std::vector<std::pair<std::string, std::string>> taken() {
    std::lock_guard l(lock);
    return events;
  }
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> events;
};

class SavedCommands : public ::testing::Test {
 protected:
  // Points the data folder at a temporary directory and unsets the other data variable. The tree
  // has 100 + 9 bytes under a and 7 at the top, plus a separate one-file folder.
  void SetUp() override {
    env.set("KORVELUND_DATA_DIR", data.path());
    env.set("DALE_MARK_DATA_DIR", std::nullopt);
    register_all_commands(router);
    test::write_text(disk / "root/a/one.txt", std::string(100, 'x'));
    test::write_text(disk / "root/a/skip/inner.txt", std::string(9, 'x'));
    test::write_text(disk / "root/top.txt", std::string(7, 'z'));
    test::write_text(disk / "other/f.txt", "f");
  }
  // Waiting for the scan threads keeps any scan work from outliving this fixture's state and
  // folders.
  void TearDown() override { EXPECT_TRUE(wait_scan_threads_idle(10s)); }

  std::string root() const { return disk / "root"; }

  // A walked scan of `path`, saved as its index file and left loaded.
  std::shared_ptr<ScanShared> scan_and_save(const std::string& path) {
    // Walks the path, writes its index into the data folder, then makes it the current session
    // under a newly taken id.
    auto fresh = scan_folder_with_rules(path);
    EXPECT_TRUE(fresh);
    auto header = save_scan_index(*fresh->shared, data.path(), std::nullopt, std::nullopt);
    EXPECT_TRUE(header);
    install_scan(state, {fresh->shared, take_scan_id(state)});
    return fresh->shared;
  }

  Reply call(std::string_view name, std::string body) {
    std::promise<Reply> p;
    auto f = p.get_future();
    router.dispatch(name, std::move(body), [&](Reply r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }
  std::string open_body(const std::string& r) { return nlohmann::json{{"root", r}}.dump(); }
  LoadedScan loaded() { return current_session(state).value(); }

  test::TempDir disk;
  test::TempDir data;
  test::EnvGuard env;
  Recorder events;
  AppState state;
  // The Recorder is handed to the router, so it receives the events the commands emit.
  Router router{state, AppHandle{&events, {}}, RouterThreads{2, 2}};
};

// The other folder was never saved, so opening it fails with the OS error. The loaded scan keeps
// its data, its id and its uncancelled flag.
TEST_F(SavedCommands, ANeverScannedRootIsNotFoundAndTheLoadedScanStays) {
  auto before = scan_and_save(root());
  uint64_t id = loaded().scan_id;
  Reply r = call("open_index", open_body(disk / "other"));
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_EQ(r.body, "無法開啟上次的結果：No such file or directory (os error 2)");
  EXPECT_EQ(loaded().shared, before);
  EXPECT_EQ(loaded().scan_id, id);
  EXPECT_FALSE(before->cancelled.load());
  // next_scan_id still equals the last id taken, so a refused open takes no id.
  EXPECT_EQ(state.next_scan_id.load(), id);
}

// Reopening cancels the current scan and installs the saved tree under the next id. The tree
// matches node by node even though the disk changed. Exactly one scan-progress event is sent, in
// mode saved and marked done.
TEST_F(SavedCommands, ReopeningGivesTheSameTreeANewIdAndOneSavedEvent) {
  auto first = scan_and_save(root());
  Tree saved;
  {
    std::lock_guard l(first->tree_lock);
    saved = first->tree;
  }
  uint64_t first_id = loaded().scan_id;
  // Changes on disk after the save are not seen: the disk is not touched.
  test::write_text(disk / "root/a/later.txt", "later");

  // The trailing slash still finds the same index, and the reply gives the root without it.
  Reply r = call("open_index", open_body(root() + "/"));
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  EXPECT_EQ(r.body, fmt::format(R"({{"scanId":{},"root":{}}})", first_id + 1, nlohmann::json(root()).dump()));
  EXPECT_TRUE(first->cancelled.load());
  LoadedScan now = loaded();
  EXPECT_EQ(now.scan_id, first_id + 1);
  EXPECT_TRUE(now.shared->done.load());
  {
    std::lock_guard l(now.shared->tree_lock);
    const Tree& t = now.shared->tree;
    ASSERT_EQ(t.size(), saved.size());
    EXPECT_EQ(t.names, saved.names);
    for (uint32_t i = 0; i < t.size(); ++i) {
      EXPECT_EQ(t.nodes[i].size, saved.nodes[i].size) << i;
      EXPECT_EQ(t.nodes[i].first_child, saved.nodes[i].first_child) << i;
    }
    // The files counter is taken from the saved root node, not from a new walk.
    EXPECT_EQ(now.shared->files.load(), t.nodes[0].files);
  }

  // Waits for the scan threads before reading events, so the one saved event has already been
  // emitted.
  ASSERT_TRUE(wait_scan_threads_idle(10s));
  auto all = events.taken();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, "scan-progress");
  auto p = nlohmann::json::parse(all[0].second);
  EXPECT_EQ(p["scanId"], first_id + 1);
  EXPECT_EQ(p["mode"], "saved");
  EXPECT_EQ(p["done"], true);
  EXPECT_EQ(p["errors"], 0);
  EXPECT_TRUE(p["scannedAt"].is_number());

  // A second reopen gets yet another id.
  Reply again = call("open_index", open_body(root()));
  ASSERT_EQ(again.kind, Reply::Kind::Json) << again.body;
  EXPECT_EQ(loaded().scan_id, first_id + 2);
}

// The copied file holds the other folder's root, so opening it under this root is refused as
// damaged, and the scan id stays put.
TEST_F(SavedCommands, AFileThatHoldsAnotherRootIsDamaged) {
  scan_and_save(disk / "other");
  fs::path folder = index_dir(data.path());
  fs::copy_file(index_file_path(folder, disk / "other"), index_file_path(folder, root()));
  uint64_t id = loaded().scan_id;
  Reply r = call("open_index", open_body(root()));
  EXPECT_EQ(r.body, "無法開啟上次的結果：索引檔已損壞");
  EXPECT_EQ(loaded().scan_id, id);
}

// With nothing saved the list is []. The junk .dmki file is skipped, the rest are sorted by
// scannedAt with the newest first, and fileBytes is the index file's size.
TEST_F(SavedCommands, SavedIndexesListsNewestFirstAndSkipsADamagedFile) {
  EXPECT_EQ(call("saved_indexes", "{}").body, "[]");
  scan_and_save(root());
  scan_and_save(disk / "other");
  fs::path folder = index_dir(data.path());
  test::write_text(folder / "0123456789abcdef.dmki", "not an index file");
  Reply r = call("saved_indexes", "{}");
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  auto list = nlohmann::json::parse(r.body);
  ASSERT_EQ(list.size(), 2u);
  // The two saves may share a scannedAt, so the roots are compared as a set and the order only
  // with >=.
  std::set<std::string> roots{list[0]["root"], list[1]["root"]};
  EXPECT_EQ(roots, (std::set<std::string>{root(), disk / "other"}));
  EXPECT_GE(list[0]["scannedAt"], list[1]["scannedAt"]);
  EXPECT_EQ(list[0]["fileBytes"], fs::file_size(index_file_path(folder, list[0]["root"].get<std::string>())));
  EXPECT_TRUE(list[0].contains("reclaimable") && list[0].contains("prev"));
}

}  // namespace
}  // namespace kv::app
