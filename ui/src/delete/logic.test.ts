import { describe, expect, it } from "vitest";
import { binCapacityWarning, commonFolder, deleteFraction, freedSummary, groupByReason, LINK_NOTE, permanentNote } from "./logic";

const GiB = 1024 ** 3;
const MiB = 1024 ** 2;

describe("groupByReason and commonFolder", () => {
  it("orders groups by size and keeps first-seen order for ties", () => {
    const rows = [
      { id: 1, path: "/home/u/a/x", reason: "A" },
      { id: 2, path: "/home/u/b/y", reason: "B" },
      { id: 3, path: "/home/u/b/z", reason: "B" },
      { id: 4, path: "/srv/q", reason: "C" },
      { id: 5, path: "/home/u/a/w", reason: "A" },
      { id: 6, path: "/opt/k", reason: "D" },
    ];
    const groups = groupByReason(rows);
    expect(groups.map((g) => [g.reason, g.rows.map((r) => r.id), g.folder])).toEqual([
      ["A", [1, 5], "/home/u/a"],
      ["B", [2, 3], "/home/u/b"],
      ["C", [4], "/srv"],
      ["D", [6], "/opt"],
    ]);
  });

  it.each([
    [["/home/u/a/x", "/home/u/b/y"], "/home/u"],
    [["/home/U/a/x", "/home/u/A/y"], "/home"],
    [["/data/Photos/a", "/data/photos/b"], "/data"],
    [["/home/x", "/srv/y"], ""],
    [["/x", "/y"], ""],
    [["/home/u/only"], "/home/u"],
    [["relative"], ""],
    [[], ""],
  ])("%j → %j", (paths, want) => {
    expect(commonFolder(paths)).toBe(want);
  });
});

describe("binCapacityWarning", () => {
  const bin = (bytes: number, capacity: number | null, disabled = false) => ({ items: 1, bytes, capacity, disabled });
  it("warns when the selection is larger than the bin, then when it does not fit what is left", () => {
    expect(binCapacityWarning(3 * GiB, bin(0, 2 * GiB))).toBe(
      "這些項目共 3.0 GB，比垃圾桶的上限 2.0 GB 還大。放進垃圾桶不會釋放空間，而且會很慢。可以重建的快取建議取消勾選「移到垃圾桶」，直接刪除。",
    );
    expect(binCapacityWarning(1.5 * GiB, bin(GiB, 2 * GiB))).toBe(
      "垃圾桶已經有 1.0 GB（上限 2.0 GB），放不下這些項目的 1.5 GB。放進去不會釋放空間，而且會很慢；可以重建的快取建議取消勾選「移到垃圾桶」，直接刪除。",
    );
    expect(binCapacityWarning(GiB, bin(GiB, 2 * GiB))).toBeNull();
  });
  it.each([
    ["disabled", bin(0, 2 * GiB, true)],
    ["a capacity of 0", bin(0, 0)],
    ["no capacity", bin(0, null)],
  ])("gives none for %s", (_, b) => {
    expect(binCapacityWarning(3 * GiB, b)).toBeNull();
  });
});

describe("deleteFraction", () => {
  it("falls back to bytes without file counts and weighs items as 20 files otherwise", () => {
    expect(deleteFraction({ doneBytes: 25, totalBytes: 100, done: 0, index: 1, total: 4 })).toBe(0.25);
    expect(deleteFraction({ doneBytes: 250, totalBytes: 100, done: 0, index: 1, total: 4 })).toBe(1);
    expect(deleteFraction({ doneBytes: 0, totalBytes: 0, done: 0, index: 0, total: 0 })).toBe(0);
    expect(deleteFraction({ doneBytes: 0, totalBytes: 100, done: 1, index: 2, total: 2, doneFiles: 60, totalFiles: 60 })).toBe(
      (60 + 20) / (60 + 40),
    );
    expect(deleteFraction({ doneBytes: 0, totalBytes: 0, done: 0, index: 0, total: 0, doneFiles: 0, totalFiles: 0 })).toBe(0);
  });
});

describe("permanent note and freed summary", () => {
  it("promises the true freed size only when it is known and nothing was skipped", () => {
    expect(permanentNote(5 * MiB, false, 9 * MiB)).toBe("會直接刪除，無法還原，立刻釋放約 5.0 MB。");
    expect(permanentNote(5 * MiB, true, 9 * MiB)).toBe("會直接刪除，無法還原，最多釋放 9.0 MB。");
    expect(permanentNote(null, false, 9 * MiB)).toBe("會直接刪除，無法還原，最多釋放 9.0 MB。");
  });

  it("adds the link note only past max(100 MiB, 20 %) of missing space", () => {
    const at = (bytes: number, gained: number, drive = "/mnt/data/") => freedSummary({ bytes, freeBefore: 1000, freeAfter: 1000 + gained, drive });
    expect(at(200 * MiB, 100 * MiB).text).toBe("已刪除 200.0 MB 的檔案；/mnt/data 的可用空間增加了 100.0 MB。");
    expect(at(200 * MiB, 100 * MiB).linkNote).toBeNull();
    expect(at(200 * MiB, 100 * MiB - 1).linkNote).toBe(LINK_NOTE);
    expect(at(1000 * MiB, 800 * MiB).linkNote).toBeNull();
    expect(at(1000 * MiB, 800 * MiB - 1).linkNote).toBe(LINK_NOTE);
    expect(at(10, 0, "/").text).toBe("已刪除 10 B 的檔案；/ 的可用空間增加了 0 B。");
    expect(freedSummary({ bytes: 10, freeBefore: null, freeAfter: 5, drive: "/" })).toEqual({ text: "已刪除 10 B 的檔案。", linkNote: null });
  });
});
