import { describe, expect, it } from "vitest";
import { createQueue } from "./thumbs";
import {
  extraCopies,
  folderChoices,
  isLongImage,
  jobProgressLine,
  keepIndex,
  mediaExtras,
  pathDiffParts,
  rowPath,
  type CopyRow,
  type MediaItem,
} from "./logic";

const row = (id: number, folder: string, name: string, mtime = 100, more: Partial<CopyRow> = {}): CopyRow => ({
  id,
  folder,
  name,
  size: 10,
  mtime,
  tag: 0,
  kept: false,
  ...more,
});

describe("rowPath", () => {
  it("joins without a doubled slash below the root", () => {
    expect(rowPath({ folder: "/data", name: "a.bin" })).toBe("/data/a.bin");
    expect(rowPath({ folder: "/", name: "a.bin" })).toBe("/a.bin");
  });
});

describe("keepIndex and extraCopies", () => {
  const group = [row(1, "/data/Photos2", "a.jpg", 300), row(2, "/data/Photos/2019", "a.jpg", 100), row(3, "/data/Photos", "a.jpg", 200)];

  it.each([
    ["newest", "", 0],
    ["oldest", "", 1],
    ["shortest", "", 2],
    ["folder", "/data/Photos", 1],
    ["folder", "/DATA/photos/2019", 1],
    ["folder", "/data/Photo", -1],
  ] as const)("%s %s -> %i", (mode, folder, want) => {
    expect(keepIndex(group, mode, folder)).toBe(want);
  });

  it("matches the chosen folder and folders below it, not a name that only starts alike", () => {
    const rows = [row(1, "/data/Photos2", "a"), row(2, "/data/Photos", "a")];
    expect(keepIndex(rows, "folder", "/data/Photos")).toBe(1);
    expect(keepIndex([row(1, "/data/Photos2", "a")], "folder", "/data/Photos")).toBe(-1);
    expect(keepIndex([row(1, "/data/Photos/2019", "a")], "folder", "/data/Photos")).toBe(0);
  });

  it("keeps the first of copies whose paths are equally long", () => {
    const rows = [row(1, "/a/x", "f"), row(2, "/a/y", "f"), row(3, "/a/yy", "f")];
    expect(keepIndex(rows, "shortest")).toBe(0);
    expect(extraCopies(rows, [], "shortest")).toEqual([2, 3]);
  });

  it("ticks nothing when only one unlocked copy is left beside locked ones", () => {
    const rows = [row(1, "/u", "f"), row(2, "/p1", "f"), row(3, "/p2", "f")];
    for (const mode of ["newest", "oldest", "shortest"] as const) expect(extraCopies(rows, [2, 3], mode)).toEqual([]);
  });

  it("ticks every other unlocked copy when one is keep-marked, whatever the mode, never a locked one", () => {
    const rows = [row(1, "/a", "f", 900), row(2, "/b", "f", 100, { tag: 1 }), row(3, "/c", "f", 500), row(4, "/lib", "f")];
    for (const mode of ["newest", "oldest", "shortest"] as const) expect(extraCopies(rows, [4], mode)).toEqual([1, 3]);
    const kept = [row(1, "/a", "f"), row(2, "/b", "f", 100, { kept: true }), row(3, "/lib", "f")];
    expect(extraCopies(kept, [3], "newest")).toEqual([1]);
  });

  it("ticks nothing when no copy lies in the chosen folder", () => {
    expect(extraCopies(group, [], "folder", "/elsewhere")).toEqual([]);
    expect(extraCopies(group, [], "folder", "/data/Photos")).toEqual([1, 3]);
  });
});

describe("folderChoices", () => {
  it("counts unlocked copies per folder, most first, within the limits", () => {
    const groups = [
      { size: 1, wasted: 1, rows: [row(1, "/a", "x"), row(2, "/b", "x"), row(3, "/lib", "x")], locked: [3], lockedWhy: [""] },
      { size: 1, wasted: 1, rows: [row(4, "/b", "y"), row(5, "/c", "y")], locked: [], lockedWhy: [] },
      { size: 1, wasted: 1, rows: [row(6, "/d", "z"), row(7, "/d", "w")], locked: [], lockedWhy: [] },
    ];
    expect(folderChoices(groups)).toEqual(["/b", "/d", "/a", "/c"]);
    expect(folderChoices(groups, 2, 2)).toEqual(["/b", "/a"]);
  });
});

describe("pathDiffParts", () => {
  const texts = (paths: string[]) => pathDiffParts(paths).map((p) => p.map((x) => `${x.same ? "=" : "≠"}${x.text}`));

  it.each([
    [["/a/x/b/f", "/a/y/b/f"], [["=/a/", "≠x", "=/b/f"], ["=/a/", "≠y", "=/b/f"]]],
    [["/data/One", "/DATA/two"], [["=/data/", "≠One"], ["=/DATA/", "≠two"]]],
    [["/backup/p", "/backup/old/p"], [["=/backup/", "≠p"], ["=/backup/", "≠old/p"]]],
    [["/only/one"], [["≠/only/one"]]],
  ])("%j", (paths, want) => {
    expect(texts(paths)).toEqual(want);
  });
});

describe("mediaExtras", () => {
  const item = (id: number, width: number, height: number, size: number, mtime: number, kept = false): MediaItem => ({
    id,
    path: `/p/${id}`,
    name: String(id),
    folder: "/p",
    size,
    mtime,
    width,
    height,
    kept,
  });
  const group = [item(1, 100, 100, 500, 10), item(2, 200, 100, 400, 30), item(3, 200, 100, 600, 20), item(4, 50, 50, 600, 30)];

  it.each([
    ["resolution", [1, 2, 4]],
    ["largest", [1, 2, 4]],
    ["newest", [1, 2, 3]],
  ] as const)("%s breaks ties by the second measure", (mode, want) => {
    expect(mediaExtras([group], mode)).toEqual(want);
  });

  it("keeps the first of items equal on both measures", () => {
    const twins = [item(1, 10, 10, 5, 5), item(2, 10, 10, 5, 5)];
    for (const mode of ["resolution", "largest", "newest"] as const) expect(mediaExtras([twins], mode)).toEqual([2]);
  });

  it("ticks all others when an item is keep-marked", () => {
    const g = [item(1, 900, 900, 900, 90), item(2, 10, 10, 1, 1, true), item(3, 10, 10, 1, 1)];
    for (const mode of ["resolution", "largest", "newest"] as const) expect(mediaExtras([g], mode)).toEqual([1, 3]);
  });
});

describe("small texts", () => {
  it.each([
    [4000, 1000, true],
    [3000, 1000, false],
    [1000, 4000, true],
    [0, 0, false],
  ])("long image %i×%i -> %s", (w, h, want) => {
    expect(isLongImage(w, h)).toBe(want);
  });

  it("progress line", () => {
    expect(jobProgressLine("看過 1 / 3 張圖片", 1, 3, 0)).toBe("看過 1 / 3 張圖片 · 33 % · 可以先去看別的分頁");
    expect(jobProgressLine("x", 0, 0, 4)).toBe("x · 準備中… · 4 個用上次的結果 · 可以先去看別的分頁");
  });
});

describe("thumbnail queue", () => {
  it("runs at most the limit at once, in arrival order, and a failure frees its place", async () => {
    const enqueue = createQueue(2);
    const started: number[] = [];
    const finish: ((ok: boolean) => void)[] = [];
    const results = [0, 1, 2, 3].map((i) =>
      enqueue(
        () =>
          new Promise<number>((res, rej) => {
            started.push(i);
            finish[i] = (ok) => (ok ? res(i) : rej(new Error(String(i))));
          }),
      ).catch(() => -1),
    );
    expect(started).toEqual([0, 1]);
    finish[1](false);
    await results[1];
    await Promise.resolve();
    expect(started).toEqual([0, 1, 2]);
    finish[0](true);
    await results[0];
    await Promise.resolve();
    expect(started).toEqual([0, 1, 2, 3]);
    finish[2](true);
    finish[3](true);
    expect(await Promise.all(results)).toEqual([0, -1, 2, 3]);
  });
});
