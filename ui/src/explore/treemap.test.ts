import { describe, expect, it } from "vitest";
import {
  decodeTreemap,
  enterTarget,
  frameShade,
  highlightedRects,
  hitTest,
  isDimmed,
  mergedLabel,
  mixColor,
  tonesOf,
  tooltipPosition,
  tooltipTitle,
  valueText,
  type TreemapRect,
} from "./treemapDecode";
import { TreemapFetcher, type TreemapLayout, type TreemapWant } from "./treemapFetch";

function fromHex(hex: string): Uint8Array {
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return out;
}

// The back end's reply for r(a(a1 300, a2 100), b 200) at 100 x 60, b an image tagged review.
const FIVE_NODES = fromHex(
  "0400000004000000" +
  "0000000000000000555585420000704201000000020000000000000001000100000000000000794000120000ff000000" +
  "00004040000090410000364200001c42030000000100000001000000020000010000000000c0724000000000ff000000" +
  "0000424200009041aaaa724100001c4204000000010000000000000000000001000000000000594000000000ff000000" +
  "5555854200000000555505420000704202000000010000000300000001000000000000000000694002000002ff000000" +
  "61613162",
);

function rect(p: Partial<TreemapRect>): TreemapRect {
  const base = { x: 0, y: 0, w: 10, h: 10, node: 0, count: 1, name: "", kind: 0, depth: 0, size: 0 };
  return { ...base, cat: 0, header: 0, aux: 0, mark: 0, hl: 255, ...p };
}

describe("decodeTreemap", () => {
  it("reads every field of the back end's records", () => {
    const rs = decodeTreemap(FIVE_NODES);
    expect(rs.map((r) => [r.kind, r.node, r.name, r.depth, r.count, r.size])).toEqual([
      [1, 1, "a", 0, 2, 400],
      [0, 3, "a1", 1, 1, 300],
      [0, 4, "", 1, 1, 100],
      [0, 2, "b", 0, 1, 200],
    ]);
    expect(rs[0].header).toBe(18);
    expect(rs[0].w).toBeCloseTo(66.6667, 3);
    expect(rs[1]).toMatchObject({ x: 3, y: 18, w: 45.5, h: 39 });
    expect(rs[3]).toMatchObject({ cat: 2, mark: 2, hl: 255, aux: 0 });
  });

  it("accepts an ArrayBuffer as well", () => {
    const buf = FIVE_NODES.buffer.slice(FIVE_NODES.byteOffset, FIVE_NODES.byteOffset + FIVE_NODES.byteLength);
    expect(decodeTreemap(buf as ArrayBuffer).length).toBe(4);
  });

  it("gives nothing for a reply shorter than the header", () => {
    expect(decodeTreemap(new Uint8Array(0))).toEqual([]);
    expect(decodeTreemap(new Uint8Array(7))).toEqual([]);
    expect(decodeTreemap(new Uint8Array(8))).toEqual([]);
  });

  it("clamps the count to the records the reply holds", () => {
    const cut = FIVE_NODES.slice(0, 8 + 48 * 2 + 20);
    const rs = decodeTreemap(cut);
    expect(rs.length).toBe(2);
    expect(rs.map((r) => r.name)).toEqual(["", ""]); // the names area is gone
    const huge = FIVE_NODES.slice();
    new DataView(huge.buffer).setUint32(0, 0xffffffff, true);
    expect(decodeTreemap(huge).length).toBe(4);
  });

  it("clamps name slices to the names area", () => {
    const bytes = FIVE_NODES.slice();
    const dv = new DataView(bytes.buffer);
    dv.setUint32(8 + 48 * 3 + 24, 2, true); // b's name from offset 2, length 5: only "1b" exists
    dv.setUint16(8 + 48 * 3 + 28, 5, true);
    dv.setUint32(8 + 48 * 0 + 24, 4000, true); // a's name beyond the area
    const rs = decodeTreemap(bytes);
    expect(rs[3].name).toBe("1b");
    expect(rs[0].name).toBe("");
    dv.setUint32(4, 2, true); // a names area of two bytes
    expect(decodeTreemap(bytes)[1].name).toBe("a");
  });
});

describe("hit testing", () => {
  const frame = rect({ kind: 1, node: 1, x: 0, y: 0, w: 100, h: 100 });
  const inner = rect({ kind: 0, node: 2, x: 3, y: 18, w: 50, h: 40 });
  const rs = [frame, inner];
  it("lets the innermost record win, left and top edges inclusive", () => {
    expect(hitTest(rs, 3, 18)).toBe(inner);
    expect(hitTest(rs, 52.9, 57.9)).toBe(inner);
    expect(hitTest(rs, 53, 20)).toBe(frame);
    expect(hitTest(rs, 20, 58)).toBe(frame);
    expect(hitTest(rs, 100, 50)).toBeNull();
    expect(hitTest([], 1, 1)).toBeNull();
  });
});

describe("highlighted records", () => {
  const rs = [
    rect({ kind: 1, node: 5 }),
    rect({ kind: 3, node: 7 }),
    rect({ kind: 2, node: 5 }),
    rect({ kind: 0, node: 9 }),
  ];
  it("outlines every drawn member of a multi-selection, not merged blocks", () => {
    const s = { current: 0, selected: 9, selectedPath: [0, 9], multi: [9, 5, 42] };
    expect(highlightedRects(rs, s)).toEqual([rs[0], rs[3]]);
  });
  it("falls on the deepest drawn node of the selected path", () => {
    const deep = { current: 0, selected: 77, selectedPath: [0, 7, 70, 77], multi: [77] };
    expect(highlightedRects(rs, deep)).toEqual([rs[1]]);
    expect(highlightedRects(rs, { current: 0, selected: 9, selectedPath: [0, 5, 9], multi: [9] })).toEqual([rs[3]]);
  });
  it("outlines nothing for the current folder or a selection elsewhere", () => {
    expect(highlightedRects(rs, { current: 0, selected: 0, selectedPath: [0], multi: [0] })).toEqual([]);
    expect(highlightedRects(rs, { current: 3, selected: 9, selectedPath: [0, 9], multi: [9] })).toEqual([]);
    expect(highlightedRects(rs, { current: 0, selected: null, selectedPath: [], multi: [] })).toEqual([]);
  });
});

describe("texts and colours", () => {
  it("places the tooltip beside the pointer and flips it at the edges", () => {
    expect(tooltipPosition(10, 10, 1000, 600)).toEqual({ left: 26, top: 28 });
    expect(tooltipPosition(900, 500, 1000, 600)).toEqual({ left: 544, top: 342 });
    expect(tooltipPosition(200, 100, 300, 200)).toEqual({ left: 4, top: 4 });
  });
  it("mixes tones per channel, rounded", () => {
    expect(mixColor("#000000", "white", 0.24)).toBe("#3d3d3d");
    expect(mixColor("#ffffff", "black", 0.2)).toBe("#cccccc");
    expect(tonesOf("#2a78d6", false)).toEqual({
      base: "#2a78d6",
      light: mixColor("#2a78d6", "white", 0.24),
      dark: mixColor("#2a78d6", "black", 0.2),
    });
    expect(tonesOf("#2a78d6", true).light).toBe(mixColor("#2a78d6", "white", 0.16));
  });
  it("shades frames by depth", () => {
    expect(frameShade(0, false)).toBe("hsl(48 8% 87%)");
    expect(frameShade(9, false)).toBe("hsl(48 8% 62%)");
    expect(frameShade(2, true)).toBe("hsl(48 4% 24%)");
    expect(frameShade(9, true)).toBe("hsl(48 4% 34%)");
  });
  it("writes values, merged labels and tooltip titles", () => {
    expect(valueText(rect({ count: 1234, size: 2048 }), "files")).toBe("1,234 個檔案");
    expect(valueText(rect({ count: 1234, size: 2048 }), "size")).toBe("2.0 KB");
    expect(mergedLabel(rect({ kind: 2, count: 12345, aux: 1 }))).toBe("12,345 個項目");
    expect(mergedLabel(rect({ kind: 2, count: 3, aux: 0 }))).toBe("3 個檔案");
    const merged = rect({ kind: 2, count: 40, aux: 0 });
    expect(tooltipTitle(merged, "/d")).toBe("/d 裡的 40 個檔案（太小，合成一塊顯示）");
    expect(tooltipTitle(rect({ kind: 0 }), "/d/f")).toBe("/d/f");
    expect(tooltipTitle({ ...merged, count: 100000 }, "/d")).toBe("/d 裡的 100,000 個檔案（太小，合成一塊顯示）");
  });
  it("dims non-matching records and other categories", () => {
    expect(isDimmed(rect({ hl: 0 }), null)).toBe(true);
    expect(isDimmed(rect({ hl: 1 }), null)).toBe(false);
    expect(isDimmed(rect({ hl: 255, cat: 2 }), 3)).toBe(true);
    expect(isDimmed(rect({ hl: 255, cat: 3 }), 3)).toBe(false);
  });
  it("enters frames, folder tiles and blocks of other folders", () => {
    expect(enterTarget(rect({ kind: 1, node: 4 }), 0)).toBe(4);
    expect(enterTarget(rect({ kind: 3, node: 4 }), 0)).toBe(4);
    expect(enterTarget(rect({ kind: 2, node: 4 }), 0)).toBe(4);
    expect(enterTarget(rect({ kind: 2, node: 0 }), 0)).toBeNull();
    expect(enterTarget(rect({ kind: 0, node: 4 }), 0)).toBeNull();
  });
});

describe("fetch rules", () => {
  function rig() {
    let now = 0;
    const timers: { at: number; fn: () => void; id: number }[] = [];
    let nextId = 1;
    type Sent = { node: number; w: number; h: number; resolve: (b: ArrayBuffer) => void; reject: (e: unknown) => void };
    const sent: Sent[] = [];
    const layouts: TreemapLayout[] = [];
    const errors: unknown[] = [];
    const f = new TreemapFetcher({
      now: () => now,
      setTimer: (fn, ms) => {
        const t = { at: now + ms, fn, id: nextId++ };
        timers.push(t);
        return t.id;
      },
      clearTimer: (id) => {
        const i = timers.findIndex((t) => t.id === id);
        if (i >= 0) timers.splice(i, 1);
      },
      request: (node, w, h) =>
        new Promise<ArrayBuffer>((resolve, reject) => sent.push({ node, w, h, resolve, reject })),
      onLayout: (l) => layouts.push(l),
      onError: (e) => errors.push(e),
    });
    const advance = (ms: number) => {
      now += ms;
      for (const t of timers.filter((t) => t.at <= now)) {
        timers.splice(timers.indexOf(t), 1);
        t.fn();
      }
    };
    return { f, sent, layouts, errors, advance, timers };
  }
  const want = (p: Partial<TreemapWant> = {}): TreemapWant => ({
    ...{ scanId: 1, node: 0, w: 400, h: 300, key: "size|", metric: "size", filter: null, running: false },
    ...p,
  });
  const empty = () => new Uint8Array(8).buffer;
  const flush = () => new Promise((r) => setTimeout(r, 0));

  it("asks nothing without a scan or for a pane under 8 px", () => {
    const { f, sent } = rig();
    f.update(want({ scanId: null }));
    f.update(want({ w: 7.9 }));
    f.update(want({ h: 7 }));
    expect(sent.length).toBe(0);
    f.update(want({ w: 8, h: 8 }));
    expect(sent.length).toBe(1);
  });

  it("asks at most once per 700 ms for the same picture while a scan runs", () => {
    const { f, sent, advance } = rig();
    f.update(want({ running: true }));
    advance(300);
    f.update(want({ running: true }));
    expect(sent.length).toBe(1);
    advance(400);
    f.update(want({ running: true }));
    expect(sent.length).toBe(2);
    f.update(want({ running: true, node: 5 }));
    expect(sent.length).toBe(3);
    f.update(want({ running: false, node: 5 }));
    expect(sent.length).toBe(4);
  });

  it("waits 60 ms after the last size change", () => {
    const { f, sent, advance } = rig();
    f.update(want());
    f.update(want({ w: 410 }));
    advance(50);
    f.update(want({ w: 420 }));
    advance(50);
    expect(sent.length).toBe(1);
    advance(10);
    expect(sent.map((s) => s.w)).toEqual([400, 420]);
    f.update(want({ w: 430, key: "files|" }));
    expect(sent.length).toBe(3);
  });

  it("uses only the newest reply and keeps the layout on failure", async () => {
    const { f, sent, layouts, errors } = rig();
    f.update(want({ node: 1 }));
    f.update(want({ node: 2 }));
    sent[1].resolve(FIVE_NODES.slice().buffer);
    sent[0].resolve(empty());
    await flush();
    expect(layouts.map((l) => [l.node, l.rects.length])).toEqual([[2, 4]]);
    f.update(want({ node: 3 }));
    sent[2].reject("節點 3 不存在");
    await flush();
    expect(layouts.length).toBe(1);
    expect(errors).toEqual(["節點 3 不存在"]);
  });
});
