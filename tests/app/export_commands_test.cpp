// The export commands in process: files written through the router, their messages and lines.
#include "app/export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"
#include "app/support.h"
#include "core/scan/volumes.h"
#include "fixtures/env_var.h"
#include "fixtures/small_tree.h"
#include "platform/errors.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using test::dir;
using test::EnvVar;
using test::file;
using test::read_text;
using test::TempDir;
using test::write_text;

// A table fragment without outer braces, for export_body to wrap. The bytes column is given as a
// number, as the string "2048", and as 0.
const char* kTable =
    R"("table":{"title":"t","columns":[{"name":"名稱","kind":"text"},{"name":"大小","kind":"bytes"}],)"
    R"("rows":[["a",1536],["b","2048"],["c",0]]})";

// Each test gets a router over its own AppState, with every command registered and the data folder
// pointed into the temp dir.
class ExportCommands : public ::testing::Test {
 protected:
  void SetUp() override { register_all_commands(router); }
  // Dispatches a command and blocks on the callback's promise. A reply that takes over 20 s fails
  // the EXPECT.
  Reply call(std::string_view name, const std::string& body) {
    std::promise<Reply> p;
    auto f = p.get_future();
    router.dispatch(name, body, [&](Reply reply) { p.set_value(std::move(reply)); });
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  }
  // Builds the body by concatenation, so the path goes in unescaped and must hold no quotes or
  // backslashes. `extra` is pasted after the path and must start with a comma.
  std::string export_body(const std::string& format, const std::string& path, const std::string& extra = "") {
    return std::string("{") + kTable + R"(,"format":")" + format + R"(","path":")" + path + "\"" + extra +
           "}";
  }
  // Installs a tree rooted at /r under a new scan id. The tests below rely on id 1 for docs, 2 for
  // the empty folder, 3 for a file, and 4 for a.txt.
  void load() {
    auto shared = std::make_shared<ScanShared>();
    shared->root = "/r";
    shared->tree = test::build_tree(
        dir("/r", {dir("docs", {file("a.txt", 10), file("b.txt", 20)}), dir("empty"), file("top.bin", 5)}));
    install_scan(state, {shared, take_scan_id(state)});
  }

  // Member order matters: tmp must exist before the data-dir variable, and state before the router
  // that holds it.
  TempDir tmp;
  EnvVar data{"KORVELUND_DATA_DIR", tmp / "data"};
  AppState state;
  Router router{state, AppHandle{}, RouterThreads{2, 2}};
};

// CSV and XLSX need no scan; the HTML report is refused without one.
TEST_F(ExportCommands, TablesWithoutAScan) {
  test::StderrCapture log;
  Reply csv = call("export_table", export_body("csv", tmp / "out/a.csv"));
  ASSERT_EQ(csv.kind, Reply::Kind::Json) << csv.body;
  EXPECT_EQ(csv.body, R"({"path":")" + (tmp / "out/a.csv") + R"(","rows":3})");
  // The CSV starts with a UTF-8 byte-order mark and uses CRLF line ends. The bytes column expands
  // into size, unit and raw bytes: 1536 / 1024 = 1.5 KB, "2048" gives 2.0 KB, and 0 stays 0 B.
  EXPECT_EQ(read_text(tmp / "out/a.csv"),
            "\xEF\xBB\xBF名稱,大小,單位,大小（位元組）\r\na,1.5,KB,1536\r\nb,2.0,KB,2048\r\nc,0,B,0\r\n");
  Reply xlsx = call("export_table", export_body("xlsx", tmp / "out/a.xlsx"));
  EXPECT_EQ(xlsx.kind, Reply::Kind::Json) << xlsx.body;
  // An XLSX file is a zip archive, so its first bytes are "PK".
  EXPECT_TRUE(read_text(tmp / "out/a.xlsx").starts_with("PK"));
  Reply html = call("export_table", export_body("html", tmp / "out/a.html"));
  EXPECT_EQ(html.body, "尚未掃描");
  EXPECT_FALSE(std::filesystem::exists(tmp / "out/a.html"));
  std::string lines = log.text();
  // Each successful export logs its format, row count and target path.
  EXPECT_NE(lines.find(" ms [export] Csv 3 rows -> " + (tmp / "out/a.csv") + "\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find(" ms [export] Xlsx 3 rows -> "), std::string::npos);
}

// A fractional cell, a duplicated key and an unknown format are all argument errors. None of them
// leaves a file behind.
TEST_F(ExportCommands, ArgumentErrors) {
  std::string bad_cell =
      std::string(R"({"table":{"title":"t","columns":[],"rows":[[1.5]]},"format":"csv","path":")") +
      (tmp / "x.csv") + "\"}";
  Reply r = call("export_table", bad_cell);
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_TRUE(r.body.starts_with("invalid args `table` for command `export_table`: ")) << r.body;
  std::string twice =
      std::string(R"({"table":{"title":"a","title":"b","columns":[],"rows":[]},"format":"csv",)") +
      R"("path":")" + (tmp / "x.csv") + "\"}";
  r = call("export_table", twice);
  EXPECT_TRUE(r.body.starts_with("invalid args `table` for command `export_table`: ")) << r.body;
  r = call("export_table", export_body("pdf", tmp / "x.pdf"));
  EXPECT_TRUE(r.body.starts_with("invalid args `format` for command `export_table`: ")) << r.body;
  EXPECT_FALSE(std::filesystem::exists(tmp / "x.csv"));
}

TEST_F(ExportCommands, WritingAndItsMessages) {
  // Replaced whole, no temporary file left beside it.
  write_text(tmp / "old.csv", "old");
  // After overwriting, the temp dir holds only the data folder and old.csv, so no side file is
  // left over.
  ASSERT_EQ(call("export_table", export_body("csv", tmp / "old.csv")).kind, Reply::Kind::Json);
  EXPECT_NE(read_text(tmp / "old.csv"), "old");
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) entries += e.path().filename() != "data";
  EXPECT_EQ(entries, 1u);

  // A read-only target keeps its bytes.
  write_text(tmp / "ro.csv", "keep");
  ::chmod((tmp / "ro.csv").c_str(), 0444);
  // Writing over a mode-0444 file gives the permission message, and its contents stay as they
  // were.
  EXPECT_EQ(call("export_table", export_body("csv", tmp / "ro.csv")).body,
            "沒有權限寫入「" + (tmp / "ro.csv") + "」。請改存到「文件」或桌面。");
  EXPECT_EQ(read_text(tmp / "ro.csv"), "keep");

  // A parent that is a file: no folder, no line.
  write_text(tmp / "afile", "x");
  test::StderrCapture log;
  Reply r = call("export_table", export_body("csv", tmp / "afile/sub/x.csv"));
  // When a parent path is a file, folder creation fails with the OS error text (ENOTDIR, 20), and
  // nothing is logged.
  EXPECT_EQ(r.body, "無法建立資料夾：Not a directory (os error 20)");
  EXPECT_EQ(log.text(), "");

  // The simulated full disk names the mount point and the free space, and touches nothing.
  {
    // Both variables are scoped to this block, so the simulated full disk ends before the next
    // call.
    EnvVar hooks("KORVELUND_TEST_HOOKS", "1");
    EnvVar full("KORVELUND_TEST_DISK_FULL", "1");
    r = call("export_table", export_body("csv", tmp / "old.csv"));
  }
  EXPECT_TRUE(r.body.find(" 的空間不夠，沒有存好「" + (tmp / "old.csv") + "」（只剩 ") != std::string::npos)
      << r.body;
  EXPECT_TRUE(r.body.ends_with("）。請改存到別顆磁碟，或先清出一些空間再匯出。")) << r.body;
  // old.csv still holds the earlier export instead of being emptied.
  EXPECT_NE(read_text(tmp / "old.csv"), "");

  // A bare file name lands in the working folder.
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  // The working folder is restored right after the call, before any check could end the test.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  r = call("export_table", export_body("csv", "bare.csv"));
  EXPECT_EQ(::chdir(cwd), 0);
  // The reply keeps the relative path as given, while the file lands in the working folder.
  EXPECT_EQ(r.body, R"({"path":"bare.csv","rows":3})");
  EXPECT_TRUE(std::filesystem::exists(tmp / "bare.csv"));
}

TEST_F(ExportCommands, ErrorTexts) {
  // ENOENT names the parent folder: /x/y/a.csv gives /x/y.
  EXPECT_EQ(export_error_text("/x/y/a.csv", ENOENT, std::nullopt),
            "找不到要存檔的資料夾「/x/y」。請重新選擇存檔位置。");
  // EROFS gets the same text as a permission failure.
  EXPECT_EQ(export_error_text("/x/a.csv", EROFS, std::nullopt),
            "沒有權限寫入「/x/a.csv」。請改存到「文件」或桌面。");
  EXPECT_EQ(export_error_text("/x/a.csv", EBUSY, std::nullopt),
            "「/x/a.csv」正被其他程式打開（例如 Excel）。關閉它，或換一個檔名再匯出。");
  auto mount = drive_of_path("/tmp");
  ASSERT_TRUE(mount);
  // With ENOSPC and 1536 bytes free, the text names the mount root from drive_of_path and "1.5
  // KB".
  EXPECT_EQ(
      export_error_text("/tmp/a.csv", ENOSPC, 1536),
      mount->root +
          " 的空間不夠，沒有存好「/tmp/a.csv」（只剩 1.5 KB）。請改存到別顆磁碟，或先清出一些空間再匯出。");
  // Other errno values fall back to the OS text plus the numeric code, here EIO = 5.
  EXPECT_EQ(export_error_text("/x/a.csv", EIO, std::nullopt),
            "無法寫入「/x/a.csv」：Input/output error (os error 5)（錯誤碼 5）");
}

TEST_F(ExportCommands, FolderListsReportsAndCopiedRows) {
  // export_list is refused without a scan.
  EXPECT_EQ(call("export_list", R"({"id":0,"format":"csv","path":"/nowhere.csv"})").body, "尚未掃描");
  load();
  Reply list = call("export_list", R"({"id":1,"format":"csv","path":")" + (tmp / "docs.csv") + "\"}");
  EXPECT_EQ(list.body, R"({"path":")" + (tmp / "docs.csv") + R"(","rows":2})");
  std::string csv = read_text(tmp / "docs.csv");
  // Rows go largest first, so b.txt (20) precedes a.txt (10). Columns are name, kind, size, unit,
  // bytes, file count, an empty date, and path.
  EXPECT_NE(csv.find("b.txt,其他,20,B,20,1,,/r/docs/b.txt\r\na.txt,"), std::string::npos) << csv;
  for (const char* id : {"2", "3"}) {  // an empty folder and a file: the header alone
    Reply r = call("export_list",
                   std::string(R"({"id":)") + id + R"(,"format":"csv","path":")" + (tmp / "e.csv") + "\"}");
    EXPECT_EQ(r.body, R"({"path":")" + (tmp / "e.csv") + R"(","rows":0})");
  }
  EXPECT_EQ(call("export_list", R"({"id":99,"format":"csv","path":"/n.csv"})").body, "節點 99 不存在");

  // With a scan loaded, HTML export works. The title names the root /r, and the footer carries
  // KV_VERSION.
  Reply html = call("export_table", export_body("html", tmp / "r.html"));
  ASSERT_EQ(html.kind, Reply::Kind::Json) << html.body;
  std::string page = read_text(tmp / "r.html");
  EXPECT_NE(page.find("<title>空間報告：/r</title>"), std::string::npos);
  EXPECT_NE(page.find("<footer>科維倫德 Korvelund " KV_VERSION "・產生於 "), std::string::npos);
  // An unknown reportRoot is refused with the node message.
  EXPECT_EQ(call("export_table", export_body("html", tmp / "r.html", R"(,"reportRoot":50)")).body,
            "節點 50 不存在");

  // The hooks redirect the clipboard to a file that the test can read.
  EnvVar hooks("KORVELUND_TEST_HOOKS", "1");
  EnvVar clip("KORVELUND_TEST_CLIPBOARD", tmp / "clipboard");
  write_text(tmp / "clipboard", "before");
  // One unknown id fails the whole copy, and the clipboard keeps its old text.
  EXPECT_EQ(call("copy_rows", R"({"ids":[5,999999,7]})").body, "節點 999999 不存在");
  EXPECT_EQ(read_text(tmp / "clipboard"), "before");
  // Duplicate ids are kept, so two identical rows are written and the reply is the row count "2".
  EXPECT_EQ(call("copy_rows", R"({"ids":[4,4]})").body, "2");
  std::string rows = read_text(tmp / "clipboard");
  EXPECT_EQ(rows,
            "名稱\t類型\t大小\t單位\t大小（位元組）\t檔案數\t修改日期\t路徑\r\n"
            "a.txt\t其他\t10\tB\t10\t1\t\t/r/docs/a.txt\r\na.txt\t其他\t10\tB\t10\t1\t\t/r/docs/a.txt\r\n")
      << rows;
  // An empty list still writes the header, and the reply is "0".
  EXPECT_EQ(call("copy_rows", R"({"ids":[]})").body, "0");
  EXPECT_EQ(read_text(tmp / "clipboard"),
            "名稱\t類型\t大小\t單位\t大小（位元組）\t檔案數\t修改日期\t路徑\r\n");
}

TEST(ExportTables, FolderListSkipsRemovedChildrenAndTakesTheLastName) {
  // The trailing slash in the root path does not hide the title: the last name, photos, is used.
  Tree t = test::build_tree(dir("/r/photos/", {file("a", 1), file("gone", 9), file("b", 5)}));
  test::mark_removed(t, test::id_named(t, "gone"));
  Table list = folder_list_table(t, 0);
  EXPECT_EQ(list.title, "photos");
  ASSERT_EQ(list.rows.size(), 2u);
  // The removed child is skipped. Of the rest, b (5 bytes) sorts ahead of a (1 byte).
  EXPECT_EQ(std::get<std::string>(list.rows[0][0]), "b");
  Tree root = test::build_tree(dir("/", {}));
  // For the root "/", there is no last name, so the title is "/".
  EXPECT_EQ(folder_list_table(root, 0).title, "/");
  Table copied = rows_table(t, {test::id_named(t, "gone")}, "選取的項目");
  EXPECT_EQ(std::get<std::string>(copied.rows[0][1]), "其他");  // a removed node still gives its row
}

}  // namespace
}  // namespace kv::app
