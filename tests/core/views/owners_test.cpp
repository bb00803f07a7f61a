/*
 * Checks owners_collect, which walks the files under a node, asks an owner query for each file's
 * uid and an account lookup for its name, and groups files and bytes into one row per owner, along
 * with a node-to-owner map and an unreadable count. OwnersProgress is shared with the walk: total
 * and done count files, and a set cancel flag sends the remaining files to unreadable.
 * owner_files_list then lists one owner's files up to a limit.
 */
#include "core/views/owners.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fixtures/small_tree.h"
#include "fixtures/temp_tree.h"
#include "platform/owner.h"

namespace kv {
namespace {

using test::dir;
using test::file;
using test::id_named;

// A uid with no passwd entry on any ordinary system.
constexpr uint32_t kGoneUid = 4242;

// Uses the platform's owner and account lookups with a final argument of 4; the injected-query
// tests below pass 1.
OwnersResult collect(const Tree& t, uint32_t id, OwnersProgress& p) {
  return owners_collect(t, id, p, file_owner_uid, account_name_of_uid, 4);
}

TEST(Owners, RealFilesGroupByOwner) {
  // Giving a file to another uid needs root, and that uid must have no account for the gone-owner
  // row to appear.
  if (geteuid() != 0) GTEST_SKIP() << "chown needs root";
  if (account_name_of_uid(kGoneUid)) GTEST_SKIP() << "uid 4242 has an account here";
  test::TempDir tmp;
  for (const char* n : {"a", "b", "c", "gone"}) test::write_file(tmp.path() / "d" / n, 10);
  ASSERT_EQ(::chown((tmp.path() / "d" / "c").c_str(), kGoneUid, kGoneUid), 0);
  Tree t = test::build_tree(dir(
      tmp.str(), {dir("d", {file("a", 10), file("b", 10), file("c", 10), file("gone", 10)}), dir("empty")}));
  // Deleted after the tree is built, so its owner query fails and it counts as unreadable rather
  // than in a row.
  std::filesystem::remove(tmp.path() / "d" / "gone");

  OwnersProgress p;
  OwnersResult r = collect(t, 0, p);
  EXPECT_EQ(p.total.load(), 4u);
  EXPECT_EQ(p.done.load(), 4u);
  EXPECT_EQ(r.unreadable, 1u);
  // Two rows: root for a and b (the test runs as root, 2 files, 20 bytes) and 4242 for c, named by
  // its number because no account exists; owner_of holds only the three readable files.
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0].name, *account_name_of_uid(0));
  EXPECT_EQ(r.rows[0].files, 2u);
  EXPECT_EQ(r.rows[0].bytes, 20u);
  EXPECT_EQ(r.rows[1].name, "4242（已不存在的帳戶）");
  EXPECT_EQ(r.owner_of.size(), 3u);
  EXPECT_EQ(r.owner_of.at(id_named(t, "c")), r.rows[1].owner);
  // A limit of 1 cuts root's two files to one; an owner with no row gives an empty list.
  EXPECT_EQ(owner_files_list(t, r, r.rows[0].owner, 1).size(), 1u);
  EXPECT_TRUE(owner_files_list(t, r, 999, 10).empty());

  OwnersProgress pe;
  // An empty folder has no files to ask about: total stays 0, there are no rows and nothing is
  // unreadable.
  OwnersResult empty = collect(t, id_named(t, "empty"), pe);
  EXPECT_EQ(pe.total.load(), 0u);
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_EQ(empty.unreadable, 0u);
}

// Cancel is raised during the 50th query; done still reaches all 200 files, but only the 50 files
// asked about land in the row and the other 150 count as unreadable.
TEST(Owners, CancelLeavesTheRestUnreadable) {
  std::vector<test::Spec> kids;
  for (int i = 0; i < 200; ++i) kids.push_back(file("f" + std::to_string(i), 1));
  Tree t = test::build_tree(dir("/nowhere", kids));
  OwnersProgress p;
  std::atomic<int> asked{0};
  OwnerQuery q = [&](const std::string&) -> std::optional<uint32_t> {
    if (++asked == 50) p.cancel.store(true);
    return 1000;
  };
  OwnersResult r = owners_collect(
      t, 0, p, q, [](uint32_t) { return std::optional<std::string>("u"); }, 1);
  EXPECT_EQ(p.done.load(), 200u);
  EXPECT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].files + r.unreadable, 200u);
  EXPECT_EQ(r.unreadable, 150u);
}

TEST(Owners, NumbersNeverWrap) {
  std::vector<test::Spec> kids;
  // Each file gets a fresh uid, so three more owners than OWNERS_MAX arrive.
  const uint32_t n = OWNERS_MAX + 3;
  for (uint32_t i = 0; i < n; ++i) kids.push_back(file("f", 1));
  Tree t = test::build_tree(dir("/x", kids));
  OwnersProgress p;
  std::atomic<uint32_t> next{0};
  // Walk order is reversed child order, so hand uids out by node id.
  OwnerQuery q = [&](const std::string&) -> std::optional<uint32_t> { return next++; };
  OwnersResult r = owners_collect(
      t, 0, p, q, [](uint32_t) { return std::optional<std::string>("u"); }, 1);
  // Owners beyond the cap get neither rows nor map entries, and ids do not wrap; their files count
  // as unreadable instead.
  EXPECT_EQ(r.rows.size(), OWNERS_MAX);
  EXPECT_EQ(r.unreadable, 3u);
  EXPECT_EQ(r.owner_of.size(), OWNERS_MAX);
}

}  // namespace
}  // namespace kv
