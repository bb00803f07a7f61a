import { describe, expect, it } from "vitest";
import {
  fitColumns,
  nextMulti,
  nextSort,
  PageCache,
  pagesOf,
  parentToShow,
  pushHistory,
  scrollToShow,
  shownColumns,
  stepHistory,
  visibleWindow,
  type Row,
} from "./logic";
import { flattenTree, treeKey, type TreePage } from "./treeRows";

function row(id: number, over: Partial<Row> = {}): Row {
  return {
    id,
    name: `n${id}`,
    size: 100,
    alloc: 100,
    files: 1,
    dirs: 0,
    mtime: 0,
    isDir: true,
    childCount: 1,
    cat: 0,
    pending: false,
    denied: false,
    reparse: false,
    tag: 0,
    linkTarget: null,
    excluded: false,
    compressed: false,
    mount: false,
    ...over,
  };
}

describe("history", () => {
  it("leaves the history alone for the current folder and cuts the forward part", () => {
    expect(pushHistory({ history: [0, 5], histIndex: 1 }, 5, 5)).toBeNull();
    expect(pushHistory({ history: [0, 5, 7], histIndex: 1 }, 5, 9)).toEqual({ history: [0, 5, 9], histIndex: 2 });
    expect(stepHistory({ history: [0], histIndex: 0 }, -1)).toBeNull();
    expect(stepHistory({ history: [0, 3], histIndex: 0 }, 1)).toBe(1);
  });
});

describe("selection", () => {
  it.each([
    [[1, 2], 3, "toggle", [], [1, 2, 3]],
    [[1, 2], 2, "toggle", [], [1]],
    [[1, 2], 4, "range", [2, 3, 4], [1, 2, 3, 4]],
    [[1, 2], 4, "range", [], [4]],
    [[1, 2], 4, "replace", [5], [4]],
  ] as const)("%j + %i (%s)", (old, id, mode, range, want) => {
    expect(nextMulti([...old], id, mode, [...range])).toEqual(want);
  });

  it("shows a node outside the current folder from its parent", () => {
    expect(parentToShow([0, 4, 9], 2)).toBe(4);
    expect(parentToShow([0, 4, 9], 4)).toBeNull();
    expect(parentToShow([0, 4], 4)).toBeNull(); // the current folder itself stays current
    expect(parentToShow([0], 3)).toBe(0);
  });
});

describe("sorting", () => {
  it("flips the same key, starts name ascending and others descending", () => {
    expect(nextSort("size", true, "size")).toEqual({ sort: "size", desc: false });
    expect(nextSort("size", true, "name")).toEqual({ sort: "name", desc: false });
    expect(nextSort("name", false, "mtime")).toEqual({ sort: "mtime", desc: true });
  });
});

describe("list window and pages", () => {
  it("draws ten rows beyond each edge and asks only for the pages under the window", () => {
    expect(visibleWindow(0, 280, 100000)).toEqual({ first: 0, end: 20 });
    expect(visibleWindow(28 * 5000, 280, 100000)).toEqual({ first: 4990, end: 5020 });
    expect(visibleWindow(0, 280, 3)).toEqual({ first: 0, end: 3 });
    expect(pagesOf(0, 0)).toEqual([0]);
    expect(pagesOf(4990, 5020)).toEqual([24, 25]);
    expect(pagesOf(190, 210)).toEqual([0, 1]);
  });

  it("skips pages stored or asked at this tick and drops replies older than a stored one", () => {
    const c = new PageCache();
    expect(c.wants(0, 1)).toBe(true);
    c.request(0, 1);
    expect(c.wants(0, 1)).toBe(false);
    c.request(0, 2);
    expect(c.store(0, 2, [row(7)])).toBe(true);
    expect(c.store(0, 1, [row(8)])).toBe(false);
    expect(c.row(0)?.id).toBe(7);
    expect(c.wants(0, 2)).toBe(false);
    expect(c.wants(0, 3)).toBe(true);
  });

  it("ranges over loaded rows only", () => {
    const c = new PageCache();
    c.store(0, 1, [row(1), row(2), row(3)]);
    expect(c.loadedIds(2, 0)).toEqual([1, 2, 3]);
    expect(c.loadedIds(1, 400)).toEqual([2, 3]);
  });

  it("scrolls by the least amount", () => {
    expect(scrollToShow(0, 280, 3, 28)).toBe(0);
    expect(scrollToShow(0, 280, 10, 28)).toBe(28);
    expect(scrollToShow(280, 280, 2, 28)).toBe(56);
  });
});

describe("columns", () => {
  it("shows the simple set in simple mode and hides by label in advanced mode, never the name", () => {
    expect(shownColumns("simple", ["大小"]).map((c) => c.label)).toEqual(["名稱", "大小", "占這一層", "檔案數", "修改日期"]);
    expect(shownColumns("advanced", ["大小", "名稱", "資料夾數"]).map((c) => c.label)).toEqual([
      "名稱",
      "占這一層",
      "實際占用",
      "檔案數",
      "修改日期",
    ]);
  });
});

describe("folder tree rows", () => {
  const root = row(0, { size: 1000, childCount: 3 });
  const page = (rows: Row[], total: number, parentSize = 1000): TreePage => ({ rows, total, parentSize, maxSize: 400 });

  it("flattens expanded pages in order with a more row for the unread rest", () => {
    const pages = new Map([
      [0, page([row(1, { size: 400 }), row(2, { size: 300 })], 5)],
      [1, page([row(3, { size: 50 })], 1, 400)],
    ]);
    const items = flattenTree(root, new Set([0, 1]), pages, "size");
    expect(items.map((i) => (i.kind === "node" ? `${i.row.id}@${i.depth}` : `more${i.count}/${i.value}`))).toEqual([
      "0@0",
      "1@1",
      "3@2",
      "2@1",
      "more3/300",
    ]);
    expect(flattenTree(root, new Set(), pages, "size")).toHaveLength(1); // collapsed root
  });

  it("moves, expands, collapses and navigates with the keys", () => {
    const pages = new Map([[0, page([row(1, { childCount: 2 }), row(2, { childCount: 0, pending: true })], 3)]]);
    const expanded = new Set([0]);
    const items = flattenTree(root, expanded, pages, "size");
    expect(treeKey(items, -1, "ArrowDown", expanded)).toEqual({ kind: "move", index: 0 });
    expect(treeKey(items, 0, "ArrowDown", expanded)).toEqual({ kind: "move", index: 1 });
    expect(treeKey(items, 2, "ArrowDown", expanded)).toBeNull(); // the more row is never chosen
    expect(treeKey(items, 1, "ArrowRight", expanded)).toEqual({ kind: "expand", id: 1 });
    expect(treeKey(items, 2, "ArrowRight", expanded)).toBeNull(); // pending, no children
    expect(treeKey(items, 0, "ArrowLeft", expanded)).toEqual({ kind: "collapse", id: 0 });
    expect(treeKey(items, 2, "ArrowLeft", expanded)).toEqual({ kind: "move", index: 0 });
    expect(treeKey(items, 2, "Backspace", expanded)).toEqual({ kind: "move", index: 0 });
    expect(treeKey(items, 1, "Enter", expanded)).toEqual({ kind: "navigate", id: 1 });
    expect(treeKey(items, 0, "ArrowRight", expanded)).toEqual({ kind: "move", index: 1 });
  });
});

describe("list columns in a narrow pane", () => {
  const cols = shownColumns("simple", []);
  const labels = (f: { cols: { label: string }[] }) => f.cols.map((c) => c.label);
  const sum = (tracks: string) => [...tracks.matchAll(/(\d+)px/g)].reduce((a, m) => a + Number(m[1]), 0);

  it("keeps every column with the name at its minimum when there is room", () => {
    const f = fitColumns(cols, {}, 900, 70);
    expect(labels(f)).toEqual(["名稱", "大小", "占這一層", "檔案數", "修改日期"]);
    expect(f.tracks).toBe("minmax(140px, 1fr) 84px 130px 70px 92px");
  });

  it("lets the name give way first, then hides the date, narrows and drops the share, then the counts", () => {
    const at500 = fitColumns(cols, {}, 500, 70);
    expect(at500.tracks).toBe("minmax(124px, 1fr) 84px 130px 70px 92px");
    const at419 = fitColumns(cols, {}, 419, 70);
    expect(labels(at419)).not.toContain("修改日期");
    expect(at419.tracks).toBe("minmax(135px, 1fr) 84px 130px 70px");
    const at355 = fitColumns(cols, {}, 355, 70);
    expect(labels(at355)).not.toContain("修改日期");
    expect(sum(at355.tracks)).toBeLessThanOrEqual(355);
    expect(fitColumns(cols, {}, 330, 70).tracks).toBe("minmax(106px, 1fr) 84px 70px 70px");
    expect(labels(fitColumns(cols, {}, 300, 70))).toEqual(["名稱", "大小", "檔案數"]);
    const tiny = fitColumns(cols, {}, 200, 70);
    expect(labels(tiny)).toEqual(["名稱", "大小"]);
    expect(sum(tiny.tracks)).toBeLessThanOrEqual(200);
  });

  it("widens a column to what its widest value needs", () => {
    expect(fitColumns(cols, { 檔案數: 101.2, 修改日期: 97 }, 900, 70).tracks).toBe("minmax(140px, 1fr) 84px 130px 102px 97px");
  });
});
