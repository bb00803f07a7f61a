import { describe, expect, it } from "vitest";
import { compressFailureText, compressResultLine, driveChange, moveProgressText, moveToast, stageName } from "./move";

describe("move display", () => {
  it("names stages 1 to 5 and reads anything else as preparing", () => {
    expect([1, 2, 3, 4, 5].map(stageName)).toEqual(["複製中", "逐一檢查複製的檔案", "切換成捷徑", "刪除原來的資料夾", "完成"]);
    expect([0, 6, -1, 2.5, null, undefined, "1"].map(stageName)).toEqual(Array(7).fill("準備中"));
    expect(moveProgressText({ stage: 1, doneBytes: 2048, totalBytes: 1048576, doneFiles: 3, totalFiles: 12000 })).toBe(
      "複製中 · 2.0 KB / 1.0 MB · 3 / 12,000 個檔案",
    );
    expect(moveProgressText(null)).toBe("準備中 · 0 B / 0 B · 0 / 0 個檔案");
  });

  it("signs the free-space change with + or U+2212 and marks only a rise as up", () => {
    const gb = 1024 ** 3;
    expect(driveChange(["/", 10 * gb, 12 * gb])).toEqual({ drive: "/", before: "10.0 GB", after: "12.0 GB", change: "+2.0 GB", up: true });
    expect(driveChange(["/mnt/data", 5 * gb, 3 * gb])).toMatchObject({ change: "\u22122.0 GB", up: false });
    expect(driveChange(["/mnt/data", gb, gb])).toMatchObject({ change: "+0 B", up: false });
  });

  it("names every drive by its whole mount point in the finish toast, joined by a full-width semicolon", () => {
    const mb = 1024 ** 2;
    const result = { to: "/mnt/data/Korvelund 搬過來的資料夾/proj", drives: [["/", 100 * mb, 150 * mb], ["/mnt/data", 900 * mb, 850 * mb]] as [string, number, number][] };
    expect(moveToast(result, false)).toBe(
      "已搬到 /mnt/data/Korvelund 搬過來的資料夾/proj（/ 可用 100.0 MB → 150.0 MB；/mnt/data 可用 900.0 MB → 850.0 MB）",
    );
    expect(moveToast({ to: "/home/u/proj", drives: [] }, true)).toBe("已搬回 /home/u/proj（）");
  });

  it("words the compression outcome: cancelled, saved space only when compressing, the first failure only", () => {
    const r = { files: 10, failed: 2, allocBefore: 8192, allocAfter: 4096, cancelled: true, failures: ["/a/x（不支援）", "/a/y（不支援）"] };
    const line = compressResultLine(r, true);
    expect(line.head + line.after + line.tail).toBe("8 個檔案（中途停止）：磁碟上 8.0 KB → 4.0 KB，省下 4.0 KB。");
    const off = compressResultLine({ ...r, cancelled: false, allocAfter: 8192 }, true);
    expect(off.head + off.after + off.tail).toBe("8 個檔案：磁碟上 8.0 KB → 8.0 KB。");
    expect(compressResultLine(r, false).tail).toBe("。");
    expect(compressFailureText(r)).toBe("有 2 個檔案沒有變更（可能正在使用或沒有權限），例如：/a/x（不支援）");
    expect(compressFailureText({ ...r, failed: 0 })).toBeNull();
  });
});
