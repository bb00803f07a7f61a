// The basket file (names, exact bytes, strict reading, replacing and deleting), the path and id
// mapping on a scanned folder, and the free-space job on real hard links.
#include "core/ops/basket.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/model/edit.h"
#include "fixtures/env_var.h"
#include "fixtures/scanned_tree.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(BasketFile, NamesAreTheHashOfTheRootKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"c:", "08a28407b54a70d8.json"},
      {"/", "af63a24c860189fe.json"},
      {"/home/me/projects", "364dd21c1c54ff9f.json"},
      {"/Home/Me/Projects//", "364dd21c1c54ff9f.json"},
  };
  // The file name comes from the root key, not its spelling: case and trailing slashes fold
  // together, so both "projects" spellings share one name.
  for (const auto& [root, name] : cases) EXPECT_EQ(basket_file_name(root), name) << root;
  EXPECT_EQ(basket_file_path("/d/basket", "/"), fs::path("/d/basket/af63a24c860189fe.json"));
}

TEST(BasketFile, WritesOneExactLineAndReadsItBackForTheSameRootKey) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "data" / "basket";
  // The basket folder does not exist yet and the write still succeeds; the quote and the newline
  // inside a path must survive as JSON escapes.
  ASSERT_TRUE(basket_write(folder, "/Data/Projects/", {"/Data/Projects/a", "/Data/Projects/\"q\"\n"}, 17));
  // One line with keys in the order root, paths, saved_at; root keeps the caller's spelling even
  // though the file is found through a differently cased key.
  EXPECT_EQ(
      test::read_text(basket_file_path(folder, "/data/projects")),
      R"({"root":"/Data/Projects/","paths":["/Data/Projects/a","/Data/Projects/\"q\"\n"],"saved_at":17})");
  const SavedBasket back = basket_load(folder, "/data/projects");
  EXPECT_EQ(back, (SavedBasket{"/Data/Projects/", {"/Data/Projects/a", "/Data/Projects/\"q\"\n"}, 17}));
  EXPECT_FALSE(fs::exists(folder / "08a28407b54a70d8.json.tmp"));
}

TEST(BasketFile, StrictReadingGivesNoBasketForABrokenOrForeignFile) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"root":"/r","paths":["/r/a"],"saved_at":1})", true},
      {R"({"saved_at":0,"paths":[],"root":"/r","extra":{"x":[1]}})", true},
      {R"({"root":"/r","paths":["/r/a"]})", false},
      {R"({"root":"/r","paths":["/r/a"],"saved_at":"1"})", false},
      {R"({"root":"/r","paths":["/r/a"],"saved_at":-1})", false},
      {R"({"root":"/r","paths":["/r/a"],"saved_at":1.5})", false},
      {R"({"root":"/r","root":"/r","paths":[],"saved_at":1})", false},
      {R"({"root":"/r","paths":[1],"saved_at":1})", false},
      {R"({"root":"/r","paths":"/r/a","saved_at":1})", false},
      {R"({"root":"/r","paths":["/r/a"],"saved_at":1} x)", false},
      {R"({"root":"/r","paths":["/r/a")", false},
      {"\xff\xfe\x00garbage", false},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", false},
      {"", false},
  };
  // Accepted text has each of the three keys exactly once, saved_at as a non-negative integer and
  // paths as an array of strings, with nothing after the object; key order and extra keys don't
  // matter. Broken, truncated, deeply nested, binary or empty text yields nullopt.
  for (const auto& [text, ok] : cases) EXPECT_EQ(basket_parse(text).has_value(), ok) << text;

  test::TempDir dir;
  test::write_text(basket_file_path(dir.path(), "/a"), R"({"root":"/b","paths":["/b/x"],"saved_at":1})");
  // The file's root names a different key, so loading gives the empty basket; a file missing
  // saved_at and a folder that does not exist give the same.
  EXPECT_EQ(basket_load(dir.path(), "/a"), SavedBasket{});
  test::write_text(basket_file_path(dir.path(), "/a"), R"({"root":"/a","paths":["/a/x"]})");
  EXPECT_EQ(basket_load(dir.path(), "/a"), SavedBasket{});
  EXPECT_EQ(basket_load(dir.path() / "none", "/a"), SavedBasket{});
}

TEST(BasketFile, AnEmptyListDeletesAndAFailedWriteKeepsTheOldFile) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "basket";
  ASSERT_TRUE(basket_write(folder, "/r", {"/r/a"}, 1));
  // An empty list removes the file; writing an empty list again, or into a folder that was never
  // made, still reports success.
  EXPECT_TRUE(basket_write(folder, "/r", {}, 2));
  EXPECT_FALSE(fs::exists(basket_file_path(folder, "/r")));
  EXPECT_TRUE(basket_write(folder, "/r", {}, 3));
  EXPECT_TRUE(basket_write(dir.path() / "never" / "made", "/r", {}, 3));

  ASSERT_TRUE(basket_write(folder, "/r", {"/r/old"}, 4));
  // The temporary name is taken by a folder, so the new content cannot be written.
  fs::path temp = basket_file_path(folder, "/r");
  // replace_extension turns "NAME.json" into "NAME.json.tmp", the temporary file's name.
  temp.replace_extension("json.tmp");
  // The child folder keeps the folder at the temporary name from being empty.
  fs::create_directories(temp / "x");
  auto failed = basket_write(folder, "/r", {"/r/new"}, 5);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  // The failed write returns an error text and leaves the earlier content readable.
  EXPECT_EQ(basket_load(folder, "/r").paths, std::vector<std::string>{"/r/old"});

  test::write_text(dir.path() / "file-not-folder", "x");
  // The target folder is a regular file, and the error text carries the OS error.
  auto blocked = basket_write(dir.path() / "file-not-folder", "/r", {"/r/a"}, 1);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("os error"), std::string::npos) << blocked.error();
}

TEST(BasketFile, AKilledWriterLeavesTheOldOrTheNewFileNeverATornOne) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "basket";
  // The two lists differ in shape (200 paths of 300 bytes, 300 of 200), so any mix of them matches
  // neither.
  const std::vector<std::string> a(200, std::string(300, 'a')), b(300, std::string(200, 'b'));
  ASSERT_TRUE(basket_write(folder, "/r", a, 1));
  for (int round = 0; round < 5; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child rewrites the basket forever, alternating the lists, until it is killed.
      for (uint64_t i = 0;; ++i) (void)basket_write(folder, "/r", i % 2 ? a : b, i);
    }
    // The kill comes 20 to 48 ms later as rounds go on, landing at different points of a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const SavedBasket now = basket_load(folder, "/r");
    // After each kill the loaded basket must equal one whole list.
    EXPECT_TRUE(now.paths == a || now.paths == b) << "round " << round << ": " << now.paths.size();
  }
}

class BasketTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names include a newline, a leading dash and an invalid UTF-8 byte, so paths must round-trip
    // by exact bytes.
    root = dir.path() / "root";
    test::write_file(root / "keep" / "inner.txt", 10);
    test::write_file(root / "plain.txt", 20);
    test::write_file(root / "line\nbreak", 3);
    test::write_file(root / "-rf", 4);
    test::write_file(root / "bad\xff.bin", 5);
    test::write_file(root / "gone.txt", 6);
    // scan_folder builds a tree from the real folder; id() maps a path below root to its node.
    scanned = test::scan_folder(root);
  }
  uint32_t id(const std::string& rel) { return scanned.id(root / rel); }

  test::TempDir dir;
  fs::path root;
  test::Scanned scanned;
};

TEST_F(BasketTree, PathsRoundTripToTheSameIdsAndCountWhatIsGone) {
  const Tree& t = scanned.tree();
  const std::vector<uint32_t> ids = {id("line\nbreak"), id("-rf"), id("bad\xff.bin"), id("plain.txt"),
                                     id("plain.txt")};
  for (uint32_t i : ids) ASSERT_NE(i, NO_NODE);
  // Id 999999 has no node and gives no path, so six ids yield five paths; the repeated plain.txt
  // stays.
  const auto paths = basket_paths_of_ids(t, {ids[0], ids[1], 999999, ids[2], ids[3], ids[4]});
  ASSERT_EQ(paths.size(), 5u);
  // Mapping the paths back gives the same ids in the same order with none missing.
  EXPECT_EQ(basket_ids_from_paths(t, paths), std::pair(ids, uint64_t{0}));

  const uint32_t gone = id("gone.txt");
  remove_node(scanned.tree(), gone);
  EXPECT_TRUE(basket_paths_of_ids(t, {gone}).empty());
  const auto [found, missing] =
      basket_ids_from_paths(t, {(root / "gone.txt").string(), "/elsewhere/x", (root / "PLAIN.TXT").string()});
  EXPECT_EQ(found, std::vector<uint32_t>{ids[3]});
  EXPECT_EQ(missing, 2u);
}

TEST_F(BasketTree, KeptItemsAreSplitOffInOrder) {
  const Tree& t = scanned.tree();
  TagMap keep;
  // Only the TAG_KEEP entry holds items back; plain.txt carries TAG_REVIEW and stays free.
  tag_map_build({{(root / "keep").string(), TAG_KEEP, 0}, {(root / "plain.txt").string(), TAG_REVIEW, 0}}, t,
                keep);
  const auto [free, kept] =
      split_kept({id("plain.txt"), id("keep/inner.txt"), id("-rf"), id("keep")}, t, keep);
  // inner.txt is kept because its folder carries the keep tag; both lists keep the input order.
  EXPECT_EQ(free, (std::vector<uint32_t>{id("plain.txt"), id("-rf")}));
  EXPECT_EQ(kept, (std::vector<uint32_t>{id("keep/inner.txt"), id("keep")}));
}

TEST(BasketHooks, SlowStatDelayNeedsTheHooksAndPlainDigits) {
  test::TempDir dir;
  // Turns the test hooks on, points the data folder at the temp folder and clears the older
  // data-folder variable.
  test::EnvVar hooks("KORVELUND_TEST_HOOKS", "1");
  test::EnvVar data("KORVELUND_DATA_DIR", dir.str().c_str());
  test::EnvVar old("DALE_MARK_DATA_DIR", nullptr);
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"5", 5},
      {"+5", 5},
      {"5ms", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {" 5", std::nullopt},
  };
  // Only digits with an optional leading plus are accepted; a unit, a minus sign, an empty value
  // or a leading space gives no delay.
  for (const auto& [text, want] : cases) {
    test::EnvVar slow("KORVELUND_TEST_SLOW_STAT_MS", text);
    EXPECT_EQ(slow_stat_delay(), want) << text;
  }
  test::EnvVar slow("KORVELUND_TEST_SLOW_STAT_MS", "5");
  {
    test::EnvVar no_override("KORVELUND_DATA_DIR", nullptr);
    // Without the data-folder override the delay is off even with hooks on.
    EXPECT_EQ(slow_stat_delay(), std::nullopt);
  }
  test::EnvVar off("KORVELUND_TEST_HOOKS", "0");
  // Setting the hooks variable to "0" also turns it off.
  EXPECT_EQ(slow_stat_delay(), std::nullopt);
}

class BasketJobs : public ::testing::Test {
 protected:
  // The current job is shared process-wide, so each test starts with none.
  void SetUp() override { basket_job_clear(); }
  BasketAnswer run(BasketKey key, const std::vector<uint32_t>& sel, StatLimits limits = {}) {
    // link_groups turns the selection into stat plans; this helper uses the first one.
    StatPlan plan = link_groups(scanned.tree(), {sel}).front();
    BasketAnswer first = basket_job_get_or_start(std::move(key), std::move(plan), limits);
    // The first call only starts the job, so it returns no result yet.
    EXPECT_FALSE(first.result);
    auto job = basket_job_current();
    basket_job_wait(*job);
    return basket_job_answer(job);
  }
  test::TempDir dir;
  test::Scanned scanned;
  uint64_t next_scan = 1000;
};

TEST_F(BasketJobs, HardLinksInsideFreeOnceAndLinksOutsideShare) {
  const fs::path root = dir.path() / "root";
  test::write_file(root / "sel" / "inside", 4096);
  fs::create_hard_link(root / "sel" / "inside", root / "sel" / "inside2");
  test::write_file(root / "sel" / "shared", 8192);
  fs::create_hard_link(root / "sel" / "shared", dir.path() / "outside-link");
  test::write_file(dir.path() / "big-outside" / "f", 100000);
  // The link to a folder outside is counted by its own size; its target is never entered.
  fs::create_directory_symlink(dir.path() / "big-outside", root / "sel" / "to-outside");
  scanned = test::scan_folder(root);
  const uint32_t sel = scanned.id(root / "sel");
  const uint64_t link_size = scanned.tree().nodes[scanned.id(root / "sel" / "to-outside")].size;

  const BasketAnswer a = run({next_scan++, 0, {sel}}, {sel});
  ASSERT_TRUE(a.result);
  // Listed counts both names of "inside" (2 × 4096), "shared" (8192) and the link; freed counts
  // "inside" once and the link, because "shared" also has a name outside the selection.
  EXPECT_EQ(a.result->listed, 4096u * 2 + 8192 + link_size);
  EXPECT_EQ(a.result->freed, 4096u + link_size);
  EXPECT_EQ(a.result->shared, a.result->listed - a.result->freed);
  EXPECT_FALSE(a.result->estimated);
  EXPECT_EQ(a.progress->checked.load(), a.progress->to_check.load());
  // The folder behind the link is untouched.
  EXPECT_TRUE(fs::exists(dir.path() / "big-outside" / "f"));

  // The same key is answered from the stored result without another job.
  auto job = basket_job_current();
  // The same scan number and selection answer from the stored result, so the empty plan passed
  // here is not run.
  const BasketAnswer again = basket_job_get_or_start({next_scan - 1, 0, {sel}}, StatPlan{}, {});
  EXPECT_EQ(basket_job_current(), job);
  EXPECT_EQ(again.result, a.result);

  const BasketAnswer none = run({next_scan++, 0, {}}, {});
  ASSERT_TRUE(none.result);
  // An empty selection gives all-zero counts.
  EXPECT_EQ(*none.result, HonestCounts{});
}

TEST_F(BasketJobs, AHardDiskTimeLimitEstimatesTheRestAndSaysSo) {
  // A hard disk gets 2 workers and a 10-second cap, a solid-state disk no cap, and an unknown kind
  // 0 workers.
  EXPECT_EQ(basket_limits("hdd").workers, 2u);
  EXPECT_EQ(basket_limits("hdd").time_limit, std::chrono::nanoseconds(10s));
  EXPECT_FALSE(basket_limits("ssd").time_limit);
  EXPECT_EQ(basket_limits("unknown").workers, 0u);

  const fs::path root = dir.path() / "root";
  for (int i = 0; i < 400; ++i) test::write_file(root / "many" / ("f" + std::to_string(i)), 10);
  scanned = test::scan_folder(root);
  test::EnvVar hooks("KORVELUND_TEST_HOOKS", "1");
  test::EnvVar data("KORVELUND_DATA_DIR", dir.str().c_str());
  test::EnvVar slow("KORVELUND_TEST_SLOW_STAT_MS", "5");
  testing::internal::CaptureStderr();
  // 400 files of 10 bytes at 5 ms per stat on 2 workers with a 150 ms cap fit about 60 stats; the
  // rest is estimated, giving freed = 400 × 10 = 4000.
  const BasketAnswer a = run({next_scan++, 0, {1}}, {scanned.id(root / "many")}, StatLimits{2, 150ms});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.result);
  EXPECT_TRUE(a.result->time_limit);
  EXPECT_TRUE(a.result->estimated);
  EXPECT_GE(a.progress->checked.load(), 50u);
  EXPECT_LT(a.progress->checked.load(), 400u);
  EXPECT_EQ(a.result->freed, 4000u);
  // The log line names the time limit as the reason the count stopped.
  EXPECT_NE(err.find(" checked, time limit) in "), std::string::npos) << err;
}

TEST_F(BasketJobs, AReplacedJobIsToldToStop) {
  const fs::path root = dir.path() / "root";
  for (int i = 0; i < 300; ++i) test::write_file(root / "many" / ("f" + std::to_string(i)), 10);
  scanned = test::scan_folder(root);
  test::EnvVar hooks("KORVELUND_TEST_HOOKS", "1");
  test::EnvVar data("KORVELUND_DATA_DIR", dir.str().c_str());
  test::EnvVar slow("KORVELUND_TEST_SLOW_STAT_MS", "20");
  const uint32_t many = scanned.id(root / "many");
  // One worker at 20 ms per stat needs about 6 seconds for 300 files, so the job is still running
  // when it is replaced 50 ms later.
  basket_job_get_or_start({next_scan++, 0, {many}}, link_groups(scanned.tree(), {{many}}).front(),
                          StatLimits{1, std::nullopt});
  auto first = basket_job_current();
  std::this_thread::sleep_for(50ms);
  basket_job_get_or_start({next_scan++, 0, {}}, StatPlan{}, {});
  // Starting a job for a new key sets the old job's stop flag.
  EXPECT_TRUE(first->progress.stop.load());
  basket_job_wait(*first);
  EXPECT_LT(first->progress.checked.load(), 300u);
  // Waits for the replacement job too, so no job outlives the test.
  basket_job_wait(*basket_job_current());
}

}  // namespace
}  // namespace kv
