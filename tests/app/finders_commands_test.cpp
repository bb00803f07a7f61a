// The broken-file job and small_stuff through the router on a real scanned folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <nlohmann/json.hpp>

#include "app/commands/finders.h"
#include "app/commands/refresh.h"
#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"
#include "app/support.h"
#include "core/model/tree.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class FinderCommands : public ::testing::Test {
 protected:
  // Builds the disk: four image-named files, of which only fine.svg.png is expected to pass. It
  // adds a 600-byte docx, three empty files, a chain of empty folders under hollow, and B-empty.
  void SetUp() override {
    env.set("KORVELUND_DATA_DIR", data.path());
    register_all_commands(router);
    // An 8-byte header plus 30 'x' bytes makes 38 bytes, the figure used in the byte total below.
    const std::string png_cut = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(30, 'x');
    test::write_text(disk / "root/pics/cut.png", png_cut);
    test::write_text(disk / "root/pics/zeros.jpg", std::string(5000, '\0'));
    test::write_text(disk / "root/pics/page.gif", "<html>sorry</html>");
    test::write_text(disk / "root/pics/fine.svg.png", "<svg/>");
    test::write_text(disk / "root/docs/old.docx", std::string(600, '\x01'));
    test::write_text(disk / "root/docs/Empty.txt", "");
    test::write_text(disk / "root/docs/a.txt", "");
    test::write_text(disk / "root/docs/.gitkeep", "");
    std::filesystem::create_directories(disk / "root/hollow/inner/deeper");
    std::filesystem::create_directories(disk / "root/B-empty");
  }

  // A real scan of the folder, installed under a new scan id. Calling it again replaces the
  // previous scan.
  void load() {
    auto fresh = scan_folder_with_rules(disk / "root");
    ASSERT_TRUE(fresh) << fresh.error();
    scan = fresh->shared;
    install_scan(state, {scan, take_scan_id(state)});
  }

  json call_json(std::string_view name, std::string body) {
    Reply r = call(name, std::move(body));
    EXPECT_EQ(r.kind, Reply::Kind::Json) << r.body;
    return r.kind == Reply::Kind::Json ? json::parse(r.body) : json();
  }
  // Same promise pattern as before, with a 30 s limit.
  Reply call(std::string_view name, std::string body) {
    std::promise<Reply> p;
    auto f = p.get_future();
    router.dispatch(name, std::move(body), [&](Reply r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }
  // Looks up under tree_lock; a missing path yields NO_NODE.
  uint32_t id_of(const std::string& path) {
    std::lock_guard l(scan->tree_lock);
    return find_path(scan->tree, path).value_or(NO_NODE);
  }
  std::vector<std::string> row_names(const json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["name"].get<std::string>());
    return out;
  }

  test::TempDir disk;
  test::TempDir data;
  // Restores KORVELUND_DATA_DIR when the fixture ends.
  test::EnvGuard env;
  AppState state;
  Router router{state, AppHandle{}, RouterThreads{2, 2}};
  std::shared_ptr<ScanShared> scan;
};

TEST_F(FinderCommands, TheJobFindsTheBrokenFilesAndListsThem) {
  EXPECT_EQ(call("broken_start", R"({"id":0})").body, "尚未掃描");
  EXPECT_EQ(call("broken_list", R"({"limit":5})").body, "尚未掃描");
  // With no job run yet, the status is all zeros with null elapsedMs and found.
  EXPECT_EQ(call("broken_status", "{}").body,
            R"({"running":false,"done":0,"total":0,"readBytes":0,"elapsedMs":null,"found":null})");
  load();
  EXPECT_EQ(call("broken_list", R"({"limit":5})").body, R"({"total":0,"bytes":0,"ids":[],"rows":[]})");
  const json small = call_json("small_stuff", R"({"id":0,"limit":200})");
  test::StderrCapture err;
  EXPECT_EQ(call("broken_start", R"({"id":0})").body, "null");
  const json started = call_json("broken_status", "{}");
  // The job's total equals small_stuff's checkable count: the five non-empty files.
  EXPECT_EQ(started["total"], small["checkable"]);
  EXPECT_EQ(started["total"], 5);
  // Blocks for up to 10 s until the job ends. The log and status are read only after that.
  ASSERT_TRUE(broken_job_wait(10s));
  const std::string log = err.text();
  EXPECT_NE(log.find("[small] checked 5 files, 4 broken, read 0.00 GB in "), std::string::npos) << log;
  const json status = call_json("broken_status", "{}");
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["done"], 5);
  EXPECT_EQ(status["found"], 4);
  EXPECT_TRUE(status["elapsedMs"].is_number());

  const json list = call_json("broken_list", R"({"limit":10})");
  EXPECT_EQ(list["total"], 4);
  // The four broken files' sizes add up to 5000 + 600 + 38 + 18 = 5656 bytes.
  EXPECT_EQ(list["bytes"], 5000 + 600 + 38 + 18);
  // Rows go largest first, so fine.svg.png is not among them.
  EXPECT_EQ(row_names(list["rows"]),
            (std::vector<std::string>{"zeros.jpg", "old.docx", "cut.png", "page.gif"}));
  EXPECT_EQ(list["rows"][0]["why"], "檔案不完整（可能下載或複製到一半），打不開");
  EXPECT_EQ(list["rows"][1]["why"], "壓縮檔的目錄讀不到，可能打不開");
  EXPECT_EQ(list["rows"][3]["why"], "內容不是這種檔案該有的樣子，打不開");
  EXPECT_EQ(list["rows"][0]["folder"].get<std::string>(), disk / "root/pics");
  // A zero limit empties rows but keeps the full ids and total.
  const json none = call_json("broken_list", R"({"limit":0})");
  EXPECT_EQ(none["rows"], json::array());
  EXPECT_EQ(none["ids"], list["ids"]);
  EXPECT_EQ(none["total"], 4);

  // Removed on disk and its folder refreshed: the refresh replaces the folder's nodes, so every finding
  // in it drops out and the one elsewhere stays.
  std::filesystem::remove(disk / "root/pics/zeros.jpg");
  const uint32_t pics = id_of(disk / "root/pics");
  ASSERT_EQ(call("refresh_folder", fmt::format(R"({{"id":{}}})", pics)).kind, Reply::Kind::Json);
  const json after = call_json("broken_list", R"({"limit":10})");
  EXPECT_EQ(after["total"], 1);
  EXPECT_EQ(row_names(after["rows"]), (std::vector<std::string>{"old.docx"}));
  EXPECT_EQ(after["bytes"], 600);

  // An unknown id leaves the finished job alone.
  EXPECT_EQ(call("broken_start", R"({"id":99999})").body, "節點 99999 不存在");
  EXPECT_EQ(call_json("broken_status", "{}")["found"], 4);

  // A new scan: the list is empty, the status keeps its numbers.
  load();
  EXPECT_EQ(call("broken_list", R"({"limit":5})").body, R"({"total":0,"bytes":0,"ids":[],"rows":[]})");
  EXPECT_EQ(call_json("broken_status", "{}")["found"], 4);

  // A second start replaces the first.
  EXPECT_EQ(call("broken_start", fmt::format(R"({{"id":{}}})", id_of(disk / "root/docs"))).body, "null");
  ASSERT_TRUE(broken_job_wait(10s));
  EXPECT_EQ(call_json("broken_status", "{}")["total"], 1);
  EXPECT_EQ(call_json("broken_list", R"({"limit":5})")["total"], 1);
  EXPECT_EQ(call("broken_cancel", "{}").body, "null");
}

TEST_F(FinderCommands, SmallStuffSectionsAndTheirLine) {
  EXPECT_EQ(call("small_stuff", R"({"id":0,"limit":1})").body, "尚未掃描");
  load();
  EXPECT_EQ(call("small_stuff", R"({"id":4000000,"limit":1})").body, "節點 4000000 不存在");
  test::StderrCapture err;
  const json s = call_json("small_stuff", R"({"id":0,"limit":200})");
  const std::string log = err.text();
  // hollow's nested empty folders count as one, and .gitkeep is not counted among the zero-byte
  // files.
  EXPECT_NE(log.find("[small] 2 empty folders, 2 zero-byte files, 5 checkable in "), std::string::npos)
      << log;
  EXPECT_EQ(s["emptyDirs"]["total"], 2);
  // Lower-cased path order: "b-empty" before "hollow"; "a.txt" before "empty.txt".
  EXPECT_EQ(row_names(s["emptyDirs"]["rows"]), (std::vector<std::string>{"B-empty", "hollow"}));
  EXPECT_EQ(row_names(s["zeroFiles"]["rows"]), (std::vector<std::string>{"a.txt", "Empty.txt"}));
  EXPECT_EQ(s["zeroFiles"]["bytes"], 0);
  EXPECT_TRUE(s["elapsedMs"].is_number());
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // nlohmann::json's default object keeps keys in sorted order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"checkable", "elapsedMs", "emptyDirs", "zeroFiles"}));  // json sorts
  // As with broken_list, a zero limit empties rows but leaves ids untouched.
  const json cut = call_json("small_stuff", R"({"id":0,"limit":0})");
  EXPECT_EQ(cut["emptyDirs"]["rows"], json::array());
  EXPECT_EQ(cut["emptyDirs"]["ids"], s["emptyDirs"]["ids"]);
  // The raw body must begin with the emptyDirs object, its total, bytes and ids in that order.
  EXPECT_EQ(call("small_stuff", R"({"id":0,"limit":0})")
                .body.rfind(R"({"emptyDirs":{"total":2,"bytes":0,"ids":[)", 0),
            0u);
}

}  // namespace
}  // namespace kv::app
