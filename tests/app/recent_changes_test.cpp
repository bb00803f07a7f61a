// recent_changes over a journal source made of fixture records and a loaded tree.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "app/commands/registry.h"
#include "app/followup.h"
#include "app/router.h"
#include "app/state.h"
#include "app/support.h"
#include "core/model/build.h"
#include "core/scan/mfttree.h"
#include "fixtures/usn_records.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

int64_t filetime_ago(int64_t seconds) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return unix_to_filetime(now - seconds);
}

class RecentChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("KORVELUND_DATA_DIR", data.path());
    env.set("KORVELUND_TEST_HOOKS", "1");
    env.set("KORVELUND_TEST_ELEVATED", "1");
    register_all_commands(router);
    set_usn_source_for_tests(
        [this](const std::string& root) -> std::expected<std::unique_ptr<UsnSource>, std::string> {
          opened_root = root;
          auto j = std::make_unique<test::FixtureJournal>(journal);
          j->per_read = 40;
          return j;
        });
  }
  void TearDown() override { set_usn_source_for_tests(nullptr); }

  // A loaded scan of `files` files below /vol, file i in record 100 + i; with refs or as a walk has it.
  void load(size_t files, bool refs) {
    Tree t;
    Node root;
    root.flags = FLAG_DIR | 4;
    t.nodes.push_back(root);
    t.names = "/vol";
    DirBatch b;
    for (size_t i = 0; i < files; ++i) {
      const std::string name = "file" + std::to_string(i) + ".txt";
      batch_push_entry(b, std::string_view(name), 0, 1000 + i, 4096, 0, false);
    }
    merge_batch(t, 0, b, true);
    if (refs) {
      t.file_refs.push_back(mft_file_reference(5, 5));
      for (size_t i = 0; i < files; ++i) t.file_refs.push_back(mft_file_reference(100 + i, 1));
    }
    auto scan = scan_shared_new("/vol", 0);
    install_scan_tree(*scan, std::move(t), 1.0);
    install_scan(state, LoadedScan{scan, take_scan_id(state)});
  }

  Reply call() {
    std::promise<Reply> p;
    auto f = p.get_future();
    router.dispatch("recent_changes", "{}", [&](Reply r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  }

  test::EnvGuard env;
  test::TempDir data;
  test::FixtureJournal journal;
  std::string opened_root;
  AppState state;
  Router router{state, AppHandle{nullptr, {}}, RouterThreads{2, 2}};
};

TEST_F(RecentChanges, RefusalsComeInOrder) {
  env.set("KORVELUND_TEST_ELEVATED", "0");
  EXPECT_EQ(call().body, "需要系統管理員權限才能讀取 NTFS 的變更紀錄。");
  env.set("KORVELUND_TEST_ELEVATED", "1");
  EXPECT_EQ(call().body, "尚未掃描");

  // A walked tree is refused only once the journal has been read.
  journal.records.push_back(test::usn_record({mft_file_reference(100, 1), 0x1, filetime_ago(10)}));
  load(3, false);
  Reply r = call();
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_EQ(r.body, "這次是一般掃描；用系統管理員身分重新掃描（快速掃描）後才能對應變更紀錄。");
  EXPECT_EQ(opened_root, "/vol");

  // A read that fails answers its text and no list.
  load(3, true);
  journal.fail_at = 0;
  r = call();
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_EQ(r.body, "讀取變更紀錄失敗：Input/output error (os error 5)");
}

TEST_F(RecentChanges, RowsCountsAndTheWindow) {
  load(260, true);
  auto add = [&](uint64_t record, uint32_t reason, int64_t ago, uint16_t seq = 1) {
    journal.records.push_back(test::usn_record({mft_file_reference(record, seq), reason, filetime_ago(ago)}));
  };
  for (uint64_t i = 0; i < 250; ++i) add(100 + i, 0x2, 60);
  add(100 + 251, 0x1000, 60);  // renamed
  add(100 + 251, 0x2000, 50);
  add(900, 0x100, 30);  // created and deleted within the day: counts only
  add(900, 0x200, 20);
  add(100 + 255, 0x1, 90000);  // older than a day
  add(100 + 256, 0x1, 40, 2);  // a new file in an old file's record
  Reply r = call();
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(j["rows"].size(), 200u);
  EXPECT_EQ(j["records"], 255);
  EXPECT_EQ(j["created"], 1);
  EXPECT_EQ(j["deleted"], 1);
  // Largest first: the renamed file is the largest one changed.
  EXPECT_EQ(j["rows"][0]["name"], "file251.txt");
  EXPECT_EQ(j["rows"][0]["what"], "改名或搬動");
  EXPECT_EQ(j["rows"][1]["name"], "file249.txt");
  EXPECT_EQ(j["rows"][1]["what"], "內容改變");
  EXPECT_EQ(j["rows"][1]["folder"], "/vol");
  // The keys of a list row, then what.
  auto keys = j["rows"][0].items();
  std::vector<std::string> names;
  for (auto it = keys.begin(); it != keys.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names.back(), "what");
  EXPECT_EQ(names[names.size() - 2], "kept");
  EXPECT_EQ(names[names.size() - 3], "folder");
  for (const auto& row : j["rows"]) EXPECT_NE(row["name"], "file256.txt");
  EXPECT_EQ(r.body.find(' '), std::string::npos) << "compact";
}

}  // namespace
}  // namespace kv::app
