/*
 * Tests that turn tree nodes into rows and JSON. list_row, node_row, node_info and ancestor_item
 * read only the Tree; disk facts such as link targets and mount points wait for resolve_row or
 * resolve_rows, and the *_json writers render the result. The fixture builds a real temporary
 * folder that mirrors its tree, so resolution reads actual links. It also sets reparse flags, a
 * category, a tag and an exclusion by hand. Expected output is compared byte for byte, including
 * escaped control characters and invalid UTF-8 shown as replacement text.
 */
#include "core/model/rows.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/model/categories.h"
#include "core/views/tags.h"
#include "fixtures/small_tree.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::dir;
using test::file;

const std::string BAD = "bad\xff";               // not UTF-8
const std::string BAD_TEXT = "bad\xef\xbf\xbd";  // as shown
const std::string CTRL = "c\x01\t\"q\\.txt";
const std::string CTRL_JSON = "\"c\\u0001\\t\\\"q\\\\.txt\"";

// On disk and in the tree:
//   root/ { sub/ { f.bin }, link -> root/sub, bad\xff/ { inner -> root/sub }, c\x01\t"q\.txt }
struct RowsTest : ::testing::Test {
  std::string root;
  Tree t;

  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, hence the writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "kv-rows-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    fs::create_directory(root + "/sub");
    std::ofstream(root + "/sub/f.bin") << "0123456789";
    fs::create_directory_symlink(root + "/sub", root + "/link");
    fs::create_directory(root + "/" + BAD);
    fs::create_directory_symlink(root + "/sub", root + "/" + BAD + "/inner");
    std::ofstream(root + "/" + CTRL) << "ab";

    // Ids follow the walk: 0 root, 1 sub, 2 link, 3 the bad folder, 4 the control-character file,
    // 5 f.bin, 6 inner. The two asserts pin the last two.
    t = test::build_tree(dir(root, {dir("sub", {file("f.bin", 10, 55)}), dir("link"),
                                    dir(BAD, {dir("inner")}), file(CTRL, 2, 77)}));
    ASSERT_EQ(node_name_bytes(t, 5), "f.bin");
    ASSERT_EQ(node_name_bytes(t, 6), "inner");
    // Only link and inner are marked as links, so only they can get a target on resolution.
    t.nodes[2].flags |= FLAG_REPARSE;
    t.nodes[6].flags |= FLAG_REPARSE;
    // The category sits from bit 12 of kind upward; sub's row reports it as cat 5.
    t.nodes[5].kind = (CAT_ARCHIVE << 12) | 3;
    t.nodes[1].kind = CAT_ARCHIVE << 12;
    // This shows up as tag 2 in sub's JSON.
    t.tags[1] = TAG_REVIEW;
    t.excluded.insert(3);
  }
  void TearDown() override {
    std::error_code ec;
    // Removal errors are swallowed through the error_code.
    if (!root.empty()) fs::remove_all(root, ec);
  }

  std::string q(const std::string& s) { return "\"" + s + "\""; }
};

std::string list_json(const std::vector<ListRow>& rows) {
  std::string out;
  row_list_json(out, rows);
  return out;
}

TEST_F(RowsTest, ListRowsByteForByte) {
  std::vector<ListRow> rows{list_row(t, 2), list_row(t, 4), list_row(t, 6)};
  // Built under the lock without touching the disk; the exact bytes wait for the query.
  EXPECT_FALSE(rows[2].row.link_target.has_value());
  // The probe keeps the raw bytes of the path, invalid byte included, for the later disk lookup.
  EXPECT_EQ(rows[2].row.probe.os_path, root + "/" + BAD + "/inner");
  resolve_rows(rows);

  std::string want =
      "[{\"id\":2,\"name\":\"link\",\"size\":0,\"alloc\":0,\"files\":0,\"dirs\":0,\"mtime\":0,"
      "\"isDir\":true,\"childCount\":0,\"cat\":0,\"pending\":false,\"denied\":false,\"reparse\":true,"
      "\"tag\":0,\"linkTarget\":" +
      q(root + "/sub") + ",\"excluded\":false,\"compressed\":false,\"mount\":false,\"folder\":" + q(root) +
      ",\"kept\":false},"
      "{\"id\":4,\"name\":" +
      CTRL_JSON +
      ",\"size\":2,\"alloc\":2,\"files\":0,\"dirs\":0,\"mtime\":77,\"isDir\":false,\"childCount\":0,"
      "\"cat\":0,\"pending\":false,\"denied\":false,\"reparse\":false,\"tag\":0,\"linkTarget\":null,"
      "\"excluded\":false,\"compressed\":false,\"mount\":false,\"folder\":" +
      q(root) +
      ",\"kept\":false},"
      "{\"id\":6,\"name\":\"inner\",\"size\":0,\"alloc\":0,\"files\":0,\"dirs\":0,\"mtime\":0,"
      "\"isDir\":true,\"childCount\":0,\"cat\":0,\"pending\":false,\"denied\":false,\"reparse\":true,"
      "\"tag\":0,\"linkTarget\":" +
      q(root + "/sub") +
      ",\"excluded\":false,\"compressed\":false,\"mount\":false,\"folder\":" + q(root + "/" + BAD_TEXT) +
      ",\"kept\":false}]";
  // Both links resolve to root/sub. The folder of inner shows the invalid byte as replacement
  // text, and the control-character name is escaped.
  EXPECT_EQ(list_json(rows), want);
  EXPECT_EQ(list_json({}), "[]");
}

TEST_F(RowsTest, NodeInfoAndAncestorsByteForByte) {
  NodeInfo top = node_info(t, 0);
  NodeInfo bad = node_info(t, 3);
  resolve_row(top);
  resolve_row(bad);
  std::string out;
  // Root totals: size 12 from the 10- and 2-byte files, mtime 77 as the newest, and dirs 4
  // counting sub, link, the bad folder and inner.
  node_info_json(out, top);
  EXPECT_EQ(
      out,
      "{\"id\":0,\"name\":" + q(root) +
          ",\"size\":12,\"alloc\":12,\"files\":2,\"dirs\":4,\"mtime\":77,\"isDir\":true,\"childCount\":4,"
          "\"cat\":0,\"pending\":false,\"denied\":false,\"reparse\":false,\"tag\":0,\"linkTarget\":null,"
          "\"excluded\":false,\"compressed\":false,\"mount\":false,\"path\":" +
          q(root) + ",\"parent\":null}");
  out.clear();
  // The bad folder reports excluded from the fixture's exclusion set, and parent 0.
  node_info_json(out, bad);
  EXPECT_EQ(
      out, "{\"id\":3,\"name\":" + q(BAD_TEXT) +
               ",\"size\":0,\"alloc\":0,\"files\":0,\"dirs\":1,\"mtime\":0,\"isDir\":true,\"childCount\":1,"
               "\"cat\":0,\"pending\":false,\"denied\":false,\"reparse\":false,\"tag\":0,\"linkTarget\":null,"
               "\"excluded\":true,\"compressed\":false,\"mount\":false,\"path\":" +
               q(root + "/" + BAD_TEXT) + ",\"parent\":0}");

  out.clear();
  ancestors_json(out, {ancestor_item(t, 0), ancestor_item(t, 3)});
  EXPECT_EQ(out, "[{\"id\":0,\"name\":" + q(root) + "},{\"id\":3,\"name\":" + q(BAD_TEXT) + "}]");
  out.clear();
  ancestors_json(out, {});
  EXPECT_EQ(out, "[]");
}

TEST_F(RowsTest, RowsEntryInsideAnObject) {
  std::vector<NodeRow> rows{node_row(t, 1)};
  resolve_rows(rows);
  // The rows go in as a named array inside an object the caller opened; a NodeRow has no folder or
  // kept fields, unlike a ListRow.
  JsonObjectWriter w;
  json_entry_u64(w, "total", 1);
  node_rows_entry_json(w, "rows", rows);
  EXPECT_EQ(
      std::move(w).finish(),
      "{\"total\":1,\"rows\":[{\"id\":1,\"name\":\"sub\",\"size\":10,\"alloc\":10,\"files\":1,\"dirs\":0,"
      "\"mtime\":55,\"isDir\":true,\"childCount\":1,\"cat\":5,\"pending\":false,\"denied\":false,"
      "\"reparse\":false,\"tag\":2,\"linkTarget\":null,\"excluded\":false,\"compressed\":false,\"mount\":"
      "false}]}");
}

TEST_F(RowsTest, IncompleteTreeAsksTheDiskNothing) {
  // With complete false, node_row sets no path to probe, so resolve_row keeps the reparse flag but
  // finds no target.
  t.complete = false;
  NodeRow link = node_row(t, 2);
  NodeRow sub = node_row(t, 1);
  EXPECT_TRUE(link.probe.os_path.empty());
  EXPECT_FALSE(link.probe.link || sub.probe.compressed);
  resolve_row(link);
  EXPECT_TRUE(link.reparse);
  EXPECT_FALSE(link.link_target.has_value());
}

TEST_F(RowsTest, RemovedNodeKeepsItsValuesWithCategoryZero) {
  // Removal zeroes only the category: the size stays, and the parent still counts the child.
  t.nodes[5].kind |= KIND_REMOVED;
  NodeRow r = node_row(t, 5);
  EXPECT_EQ(r.cat, 0);
  EXPECT_EQ(r.size, 10u);
  EXPECT_EQ(node_row(t, 1).child_count, 1u);
}

TEST_F(RowsTest, KeepMarksFollowTheParentChain) {
  // Review tags alone keep nothing.
  t.tags[3] = TAG_REVIEW;
  for (uint32_t id = 0; id < t.size(); ++id) EXPECT_FALSE(is_kept(t, id)) << id;

  // TAG_KEEP on the bad folder reaches inner below it through the parent chain, while inner's own
  // tag stays review; the root and an unrelated file are not kept.
  t.tags[3] = TAG_KEEP;
  t.tags[6] = TAG_REVIEW;
  ListRow inner = list_row(t, 6);
  EXPECT_EQ(inner.row.tag, TAG_REVIEW);
  EXPECT_TRUE(inner.kept);
  EXPECT_TRUE(list_row(t, 3).kept);
  EXPECT_FALSE(list_row(t, 0).kept);
  EXPECT_FALSE(list_row(t, 5).kept);
  // The root has no parent, so its folder is empty.
  EXPECT_EQ(list_row(t, 0).folder, "");
}

TEST(JsonWriteString, EscapesOnlyWhatJsonNeeds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x1f\x0b", 3), "\"\\u0000\\u001f\\u000b\""},
      {"/\x7f\xc3\xa9\xe4\xb8\xad", "\"/\x7f\xc3\xa9\xe4\xb8\xad\""},
  };
  for (const Case& c : cases) {
    std::string out;
    json_write_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(RowsRoot, ChildOfSlashHasFolderSlash) {
  Tree t = test::build_tree(dir("/", {file("etc", 1)}));
  // A child of "/" gets "/" as its folder, without a second separator.
  EXPECT_EQ(list_row(t, 1).folder, "/");
  EXPECT_EQ(node_info(t, 0).path, "/");
}

// A folder the walk left unentered is a link or a mount point; only the link gets a target, only the
// mounted volume is marked.
TEST(RowsMount, AMountedVolumeIsNotALink) {
  std::string tmpl = (fs::temp_directory_path() / "kv-rows-mount-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string root = tmpl;
  fs::create_directory(root + "/sub");
  fs::create_directory(root + "/vol");
  fs::create_directory_symlink("sub", root + "/rel");
  // Mounting needs privilege; where it is refused, the test cleans up and is skipped.
  if (::mount("kvtest", (root + "/vol").c_str(), "tmpfs", 0, "size=1m") != 0) {
    int err = errno;
    fs::remove_all(root);
    GTEST_SKIP() << "mounting a tmpfs is refused here: " << std::strerror(err);
  }
  Tree t = test::build_tree(dir(root, {dir("rel"), dir("sub"), dir("vol")}));
  t.nodes[1].flags |= FLAG_REPARSE;
  t.nodes[3].flags |= FLAG_REPARSE;
  std::vector<NodeRow> rows{node_row(t, 1), node_row(t, 2), node_row(t, 3)};
  resolve_rows(rows);
  ::umount2((root + "/vol").c_str(), MNT_DETACH);
  fs::remove_all(root);
  EXPECT_FALSE(rows[0].mount);
  EXPECT_FALSE(rows[0].link_target.has_value()) << "a relative link has no target to show";
  EXPECT_FALSE(rows[1].mount);
  EXPECT_TRUE(rows[2].mount);
  EXPECT_FALSE(rows[2].link_target.has_value());
}

}  // namespace
}  // namespace kv
