import { describe, expect, it } from "vitest";
import { exportFileName, exportPath, rowsTable } from "./export";

const now = new Date(2025, 0, 2, 3, 4);

describe("exportFileName", () => {
  it.each([
    ["C:", "xlsx", "Korvelund-C-20250102-0304.xlsx"],
    [" . . ", "csv", "Korvelund-清單-20250102-0304.csv"],
    ['a/b\\c:d*e?f"g<h>i|j', "html", "Korvelund-a_b_c_d_e_f_g_h_i_j-20250102-0304.html"],
    ["_報告._", "csv", "Korvelund-報告-20250102-0304.csv"],
  ])("%j → %s", (name, ext, file) => expect(exportFileName(name, ext, now)).toBe(file));
});

describe("paths and names", () => {
  it("joins the export folder without its trailing slashes", () => {
    expect(exportPath("/home/u/out//", "x.csv")).toBe("/home/u/out/x.csv");
    expect(exportPath("/home/u/out", "x.csv")).toBe("/home/u/out/x.csv");
  });
});

describe("rowsTable", () => {
  it("gives a folder its file count and a file its category label and 1", () => {
    const t = rowsTable("篩選結果", [
      { name: "a", isDir: true, cat: 1, size: 10, files: 7, mtime: 5, folder: "/d" },
      { name: "b.mp4", isDir: false, cat: 1, size: 3, files: 0, mtime: 6, folder: "/d/a" },
    ]);
    expect(t.columns.map((c) => c.name)).toEqual(["名稱", "類型", "大小", "檔案數", "修改日期", "所在資料夾"]);
    expect(t.rows).toEqual([
      ["a", "資料夾", 10, 7, 5, "/d"],
      ["b.mp4", "影片", 3, 1, 6, "/d/a"],
    ]);
  });
});
