/*
 * Checks the code that reads trash records and restores items, using trash folders filled by hand
 * in a temporary tree. The record tests pass text straight to parse_trashinfo and
 * parse_deletion_date. The fixture tests write an item and its .trashinfo through Trash, then ask
 * restore_from_trashes for original paths inside a window from restore_window. They then inspect
 * both the restored places and what is left in the trash. Dates are written and read as local time
 * under a fixed TZ, so TZ is set before tzset and every DeletionDate comes from local_date.
 */
#include "core/ops/restore.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/env_var.h"
#include "fixtures/temp_tree.h"
#include "fixtures/tmpfs_mount.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Formats t as local wall-clock time in the DeletionDate layout, with no zone suffix; the result
// follows whatever TZ the last tzset call read.
std::string local_date(time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  // 32 bytes hold the 19 characters of this layout plus the terminator.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// A trash folder the test fills by hand, as another program would.
struct Trash {
  fs::path dir;
  // Both subfolders exist from the start, so a test can add an item or a record alone.
  explicit Trash(fs::path d) : dir(std::move(d)) {
    fs::create_directories(dir / "files");
    fs::create_directories(dir / "info");
  }
  // Puts a file with `content` as NAME, recorded as deleted from `path` (written as given) at `when`.
  void put(const std::string& name, const std::string& path_value, time_t when,
           const std::string& content = "x") {
    test::write_text(dir / "files" / name, content);
    // The stored time is local, so the restore code must read it back in the same zone to place it
    // in the window.
    info(name, path_value, local_date(when));
  }
  // Writes only the record; used for items placed by other means, such as a symlink, and for
  // records with no item at all.
  void info(const std::string& name, const std::string& path_value, const std::string& date) {
    test::write_text(
        dir / "info" / (name + ".trashinfo"),
        "[Trash Info]\nPath=" + percent_encode_path(path_value) + "\nDeletionDate=" + date + "\n");
  }
};

TEST(TrashInfo, DamagedRecordsAreSkipped) {
  // A sound record: the escaped space in Path must come back as a real space.
  const std::string ok = "[Trash Info]\nPath=/a/b%20c\nDeletionDate=2024-05-01T10:20:30\n";
  auto good = parse_trashinfo(ok, "");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->path, "/a/b c");
  // Carriage returns, a blank line, a comment line and keys in reverse order are all accepted.
  EXPECT_EQ(parse_trashinfo(
                "\r\n# made by hand\r\n[Trash Info]\r\nDeletionDate=2024-05-01T10:20:30\r\nPath=/x\r\n", "")
                ->path,
            "/x");
  // A relative Path is joined onto the given top directory.
  EXPECT_EQ(parse_trashinfo("[Trash Info]\nPath=rel/f\nDeletionDate=2024-05-01T10:20:30\n", "/mnt/t")->path,
            "/mnt/t/rel/f");
  // Escapes decode to raw bytes, including a newline and a byte that is not valid UTF-8.
  EXPECT_EQ(parse_trashinfo("[Trash Info]\nPath=%FF%0Aname\nDeletionDate=2024-05-01T10:20:30\n", "/")->path,
            "/\xff\nname");
  // Each of these is refused: no header, the wrong group, a missing key, or a date with a bad
  // month, separator, field count or digit. So are broken or %00 escapes and any ".." component. A
  // relative path with no top directory, an empty or root path, a line without "=", and records
  // cut mid-line are refused too. The entry built with an explicit length keeps the bytes after
  // its embedded NUL.
  const std::string bad[] = {
      "",
      "Path=/a\nDeletionDate=2024-05-01T10:20:30\n",
      "[Other]\nPath=/a\nDeletionDate=2024-05-01T10:20:30\n",
      "[Trash Info]\nDeletionDate=2024-05-01T10:20:30\n",
      "[Trash Info]\nPath=/a\n",
      "[Trash Info]\nPath=/a\nDeletionDate=2024-13-01T10:20:30\n",
      "[Trash Info]\nPath=/a\nDeletionDate=2024-05-01 10:20:30\n",
      "[Trash Info]\nPath=/a\nDeletionDate=2024-05-01T10:20\n",
      "[Trash Info]\nPath=/a\nDeletionDate=2024-05-01T10:20:3x\n",
      "[Trash Info]\nPath=/a/%2\nDeletionDate=2024-05-01T10:20:30\n",
      "[Trash Info]\nPath=/a/%\nDeletionDate=2024-05-01T10:20:30\n",
      "[Trash Info]\nPath=/a/%G0\nDeletionDate=2024-05-01T10:20:30\n",
      "[Trash Info]\nPath=/a/%00b\nDeletionDate=2024-05-01T10:20:30\n",
      "[Trash Info]\nPath=/a/../etc/passwd\nDeletionDate=2024-05-01T10:20:30\n",
      "[Trash Info]\nPath=../up\nDeletionDate=2024-05-01T10:20:30\n",
      "[Trash Info]\nPath=rel\nDeletionDate=2024-05-01T10:20:30\n",  // relative in the home trash
      "[Trash Info]\nPath=\nDeletionDate=2024-05-01T10:20:30\n",
      "[Trash Info]\nPath=/\nDeletionDate=2024-05-01T10:20:30\n",
      "[Trash Info]\nno equals sign\n",
      std::string("[Trash Info]\nPath=/a\0b\nDeletionDate=2024-05-01T10:20:30\n", 52),
      "[Trash Info]\nPath=/a\nDeletionDate=",
      "[Trash",
      "[Trash Info]\nPath=%",
  };
  for (const std::string& b : bad) EXPECT_FALSE(parse_trashinfo(b, "")) << b;
  // Every cut of a good record is either refused or still names the same path.
  for (size_t n = 0; n < ok.size(); ++n) {
    // Cutting the good record at any byte may make it invalid, but must never turn it into a
    // different path, for example by splitting "%20".
    auto cut = parse_trashinfo(ok.substr(0, n), "");
    if (cut) EXPECT_EQ(cut->path, "/a/b c");
  }
}

TEST(TrashInfo, DatesReadAsLocalAndAsUtcAndTheWindowStopsAtZero) {
  // TZ is set before tzset, so the local reading below uses UTC+8.
  test::EnvVar tz("TZ", "Asia/Taipei");
  ::tzset();
  // The pair is (local reading, UTC reading): read as Taipei time, the same text is 8 * 3600
  // seconds earlier as an epoch value.
  auto d = parse_deletion_date("2024-05-01T08:00:00");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->second, 1714550400);            // as UTC
  EXPECT_EQ(d->first, 1714550400 - 8 * 3600);  // as Taipei time
  // With no second time the window is [t-120, t+600], floored at zero: t = 100 gives (0, 700).
  EXPECT_EQ(restore_window(100, std::nullopt), (std::pair<uint64_t, uint64_t>(0, 700)));
  // A second time earlier than t moves the lower edge to it minus 120 (5000 gives 4880). A later
  // one leaves t-120 (9880). The upper edge stays t+600 either way.
  EXPECT_EQ(restore_window(10000, 5000), (std::pair<uint64_t, uint64_t>(4880, 10600)));
  EXPECT_EQ(restore_window(10000, 20000), (std::pair<uint64_t, uint64_t>(9880, 10600)));
  // Space, newline and 0xFF become uppercase %XX, while '/', '-' and '~' stay literal.
  EXPECT_EQ(percent_encode_path("/a b/-rf\n\xff~"), "/a%20b/-rf%0A%FF~");
  // Encoding then decoding returns the same bytes for multi-byte and control characters.
  EXPECT_EQ(percent_decode(percent_encode_path("/x/\xe4\xb8\x8b\x01")), "/x/\xe4\xb8\x8b\x01");
}

class RestoreFromTrash : public ::testing::Test {
 protected:
  // The tz member is built before SetUp runs, so this tzset already sees the fixed zone.
  void SetUp() override { ::tzset(); }
  void TearDown() override { ::tzset(); }
  test::EnvVar tz{"TZ", "Asia/Taipei"};
  test::TempDir tmp;
  Trash home{tmp.path() / "data/Trash"};
  fs::path place = tmp.path() / "place";
  // The reference deletion time; each item is put at a small offset from it.
  time_t at = 1714550400;
  // Every request uses the window around at, that is [at-120, at+600].
  RestoreRequest request(std::vector<std::string> paths) {
    auto [from, until] = restore_window(static_cast<uint64_t>(at), std::nullopt);
    return {from, until, std::move(paths)};
  }
  // Only the home trash, with an empty top directory, so a relative record path cannot resolve
  // here.
  std::vector<TrashDir> trashes() { return {{home.dir.string(), {}}}; }
};

TEST_F(RestoreFromTrash, AwkwardNamesComeBackByTheirExactBytes) {
  fs::create_directories(place);
  test::write_text(tmp.path() / "outside/keep.txt", "outside");
  // A name with a newline, one starting with a dash, one with a byte that is not valid UTF-8, and
  // a symlink.
  const std::string names[] = {"new\nline", "-rf", "bad\xff", "link"};
  std::vector<std::string> shown;
  for (const std::string& n : names) {
    std::string original = (place / n).string();
    if (n == "link") {
      // The trashed item is itself a directory symlink pointing outside. Restoring must move the
      // link, not the directory it points to.
      fs::create_symlink(tmp.path() / "outside", home.dir / "files" / n);
      home.info(n, original, local_date(at - 5));
    } else {
      home.put(n, original, at - 5, "content of " + n);
    }
    // Requests and results both use restore_key of the original path, and restored lists them in
    // request order.
    shown.push_back(restore_key(original));
  }
  RestoreResult r = restore_from_trashes(request(shown), trashes());
  EXPECT_EQ(r.restored, shown);
  EXPECT_TRUE(r.missing.empty());
  EXPECT_TRUE(r.exists.empty());
  EXPECT_EQ(test::read_text(place / "new\nline"), "content of new\nline");
  EXPECT_EQ(test::read_text(place / "bad\xff"), "content of bad\xff");
  // The link comes back as a link with the same target, and the file behind it is untouched.
  EXPECT_TRUE(fs::is_symlink(place / "link"));
  EXPECT_EQ(fs::read_symlink(place / "link"), tmp.path() / "outside");
  EXPECT_EQ(test::read_text(tmp.path() / "outside/keep.txt"), "outside");
  // Each restored item takes its record with it, so both trash folders end empty.
  EXPECT_TRUE(fs::is_empty(home.dir / "files"));
  EXPECT_TRUE(fs::is_empty(home.dir / "info"));
}

TEST_F(RestoreFromTrash, TheNewestCopyInTheWindowWinsAndOthersStay) {
  const std::string original = (place / "doc.txt").string();
  // at-60 and at-10 fall inside [at-120, at+600]; at-3600 does not.
  home.put("doc.txt", original, at - 60, "older in window");
  home.put("doc.2.txt", original, at - 10, "newest");
  home.put("doc.3.txt", original, at - 3600, "an hour older");
  // Another case and a trailing slash are other paths here: nothing else is touched.
  home.put("Doc.txt", (place / "Doc.txt").string(), at - 10, "other case");
  // The request carries a trailing slash yet still finds doc.txt, and restored reports the request
  // string as given.
  RestoreResult r = restore_from_trashes(request({original + "/"}), trashes());
  EXPECT_EQ(r.restored, std::vector<std::string>{original + "/"});
  // The at-10 copy wins over the at-60 one, and only the winner's record is removed.
  EXPECT_EQ(test::read_text(place / "doc.txt"), "newest");
  EXPECT_TRUE(fs::exists(home.dir / "files/doc.txt"));
  EXPECT_TRUE(fs::exists(home.dir / "files/doc.3.txt"));
  EXPECT_TRUE(fs::exists(home.dir / "files/Doc.txt"));
  EXPECT_FALSE(fs::exists(home.dir / "info/doc.2.txt.trashinfo"));

  // Only the hour-older copy is left for another path: outside the window it is missing.
  const std::string lone = (place / "lone").string();
  // at-3600 is earlier than at-120, so this only copy lies outside the window.
  home.put("lone", lone, at - 3600);
  r = restore_from_trashes(request({lone}), trashes());
  EXPECT_EQ(r.missing, std::vector<std::string>{lone});
  EXPECT_TRUE(fs::exists(home.dir / "files/lone"));
}

TEST_F(RestoreFromTrash, AnOccupiedPlaceStaysAndAMissingParentIsMade) {
  const std::string taken = (place / "taken").string();
  const std::string deep = (place / "gone/deeper/file").string();
  home.put("taken", taken, at);
  home.put("file", deep, at, "deep");
  // Something new already sits at the original place, so that item stays in the trash with its
  // record and is reported under exists.
  test::write_text(taken, "new one");
  home.info("orphan", (place / "orphan").string(), local_date(at));  // a record without its item
  // Each result list holds the request strings that ended that way: exists, restored or missing.
  RestoreResult r = restore_from_trashes(request({taken, deep, (place / "orphan").string()}), trashes());
  EXPECT_EQ(r.exists, std::vector<std::string>{taken});
  EXPECT_EQ(r.restored, std::vector<std::string>{deep});
  EXPECT_EQ(r.missing, std::vector<std::string>{(place / "orphan").string()});
  EXPECT_EQ(test::read_text(taken), "new one");
  EXPECT_TRUE(fs::exists(home.dir / "files/taken"));
  EXPECT_TRUE(fs::exists(home.dir / "info/taken.trashinfo"));
  // The absent parents gone/deeper were created for the restored file.
  EXPECT_EQ(test::read_text(deep), "deep");
}

TEST_F(RestoreFromTrash, AParentThatIsALinkIsNotFollowed) {
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_directories(place);
  // place/via is a directory symlink, so the original path runs through a link.
  fs::create_directory_symlink(tmp.path() / "elsewhere", place / "via");
  const std::string original = (place / "via/f").string();
  home.put("f", original, at);
  // The restore will not go through the link. The path is reported missing, nothing lands in the
  // link's target, and both item and record stay.
  RestoreResult r = restore_from_trashes(request({original}), trashes());
  EXPECT_EQ(r.missing, std::vector<std::string>{original});
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere/f"));
  EXPECT_TRUE(fs::exists(home.dir / "files/f"));
  EXPECT_TRUE(fs::exists(home.dir / "info/f.trashinfo"));
}

TEST_F(RestoreFromTrash, ATopdirTrashOnASecondFileSystemIsFound) {
  test::TmpfsMount mount(tmp.path() / "mnt");
  // Mounting needs privileges the runner may lack; then the test is skipped rather than failed.
  if (!mount.ok()) GTEST_SKIP() << "mounting a tmpfs is refused here: " << mount.why();
  // Makes the home trash tmp/data/Trash, the folder the fixture's home member uses, so found[0]
  // can be compared with it.
  test::EnvVar xdg("XDG_DATA_HOME", (tmp.path() / "data").string());
  const std::string uid = std::to_string(::geteuid());
  Trash own(tmp.path() / "mnt" / (".Trash-" + uid));
  // In a per-mount trash Path is relative to the mount point, so "sub/f" resolves to mnt/sub/f.
  own.put("f", "sub/f", at, "on tmpfs");  // relative to the mount point
  // A shared .Trash without the sticky bit is not trusted.
  Trash shared(tmp.path() / "mnt/.Trash" / uid);
  // Whether this record is used depends only on the mode of the .Trash folder above it.
  shared.put("g", "sub/g", at);
  const std::string f = (tmp.path() / "mnt/sub/f").string(), g = (tmp.path() / "mnt/sub/g").string();

  // The home trash comes first, then the mount's own trash with the mount point as topdir. The
  // shared one is absent while .Trash lacks the sticky bit.
  auto found = trashes_for_paths({f});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].dir, home.dir.string());
  EXPECT_EQ(found[1].dir, own.dir.string());
  EXPECT_EQ(found[1].topdir, (tmp.path() / "mnt").string());

  auto [from, until] = restore_window(static_cast<uint64_t>(at), std::nullopt);
  // The JSON call takes the same window and paths and answers with restored and missing lists. g
  // is missing because only the untrusted shared trash holds it.
  auto r = history_restore_script(Json{{"from", from}, {"paths", {f, g}}, {"until", until}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["restored"], Json::array({f}));
  EXPECT_EQ((*r)["missing"], Json::array({g}));
  EXPECT_EQ(test::read_text(f), "on tmpfs");

  ::chmod((tmp.path() / "mnt/.Trash").c_str(), 01777);
  // The chmod above set 01777, the sticky bit plus full access, so the shared trash now counts and
  // g is restored.
  r = history_restore_script(Json{{"from", from}, {"paths", {g}}, {"until", until}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["restored"], Json::array({g}));

  // A trash that is a link is refused.
  fs::remove_all(own.dir);
  // The own trash becomes a symlink to the home trash; the lookup must skip it rather than list
  // the home trash a second time under another name.
  fs::create_directory_symlink(tmp.path() / "data/Trash", own.dir);
  EXPECT_EQ(trashes_for_paths({f}).size(), 2u);  // home and the sticky one
  for (const auto& t : trashes_for_paths({f})) EXPECT_NE(t.dir, own.dir.string());
}

}  // namespace
}  // namespace kv
