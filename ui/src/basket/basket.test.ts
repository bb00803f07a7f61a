import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const calls: { name: string; args: unknown }[] = [];
const replies: Record<string, (args: any) => unknown> = {};
vi.mock("../api", () => {
  const call = (name: string) => (args: unknown) => {
    calls.push({ name, args });
    const r = replies[name];
    return r ? Promise.resolve().then(() => r(args)) : Promise.reject(new Error(`no ${name}`));
  };
  return {
    api: {
      keptAmong: call("kept_among"),
      basketSummary: call("basket_summary"),
      ancestors: call("ancestors"),
      basketRestore: call("basket_restore"),
      basketSave: call("basket_save"),
    },
  };
});

import { getState, setState } from "../store";
import { addToBasket, removeFromBasket, resetBasketForTests, restoreBasket, SAVE_DELAY_MS, takeOutOfBasket } from "./actions";
import { addButtonState, basketRestoreMessage, rangeToggle, suggestionTotals } from "./logic";

/* eslint-disable @typescript-eslint/no-explicit-any */

describe("addButtonState", () => {
  const basket = new Set([2, 3]);
  it.each([
    ["list still unknown", null, { text: "加入清理籃", disabled: false, toAdd: null, inBasket: [] }],
    ["empty list", [], { text: "加入清理籃", disabled: true, toAdd: [], inBasket: [] }],
    ["none in the basket", [1, 4], { text: "加入清理籃", disabled: false, toAdd: [1, 4], inBasket: [] }],
    ["some in the basket", [1, 2, 4], { text: "加入其餘 2 項", disabled: false, toAdd: [1, 4], inBasket: [2] }],
    ["all in the basket", [3, 2], { text: "✓ 已全部加入", disabled: true, toAdd: [], inBasket: [3, 2] }],
  ])("%s", (_, ids, want) => {
    expect(addButtonState(ids as number[] | null, basket, "加入清理籃")).toEqual(want);
  });

  it("groups the remaining count by zh-TW digits", () => {
    const ids = Array.from({ length: 1235 }, (_, i) => i + 10);
    expect(addButtonState([2, ...ids], basket, "x").text).toBe("加入其餘 1,235 項");
  });
});

describe("rangeToggle", () => {
  const order = [10, 11, 12, 13, 14];
  it.each([
    ["plain click ticks one", new Set<number>(), 10, 12, false, [12]],
    ["plain click unticks one", new Set([11, 12]), 10, 12, false, [11]],
    ["shift ticks the range both ways", new Set<number>(), 13, 11, true, [11, 12, 13]],
    ["shift from a ticked id unticks the range", new Set([10, 11, 12, 13]), 10, 12, true, [13]],
    ["shift without an anchor toggles only the click", new Set<number>(), null, 12, true, [12]],
    ["shift with an anchor not in the list", new Set<number>(), 99, 12, true, [12]],
  ])("%s", (_, ticked, anchor, clicked, shift, want) => {
    const got = rangeToggle(order, ticked, anchor, clicked, shift);
    expect([...got].sort((a, b) => a - b)).toEqual(want);
    expect(got).not.toBe(ticked);
  });
});

describe("basketRestoreMessage", () => {
  it.each([
    [0, 0, null],
    [2, 0, "2 個項目已經不在了，已從清理籃移除"],
    [0, 1, "1 個項目已標成「保留」，沒有放回清理籃"],
    [1200, 3, "1,200 個項目已經不在了，已從清理籃移除；3 個項目已標成「保留」，沒有放回清理籃"],
  ])("missing %d kept %d", (missing, kept, want) => {
    expect(basketRestoreMessage(missing, kept)).toBe(want);
  });
});

describe("suggestionTotals", () => {
  it("counts only cleanable groups, and is ready once each knows its freed bytes", () => {
    const groups = [
      { risk: "safe", total: 100, freed: 80 },
      { risk: "review", total: 50, freed: 50 },
      { risk: "risky", total: 1000, freed: 1000 },
      { risk: "safe", noDelete: true, total: 500, freed: null },
    ];
    expect(suggestionTotals(groups)).toEqual({ listed: 150, freed: 130, shared: 20, ready: true });
    expect(suggestionTotals([...groups, { risk: "safe", total: 10, freed: null }])).toEqual({
      listed: 160,
      freed: 160,
      shared: 0,
      ready: false,
    });
    expect(suggestionTotals([{ risk: "risky", total: 5, freed: 5 }])).toEqual({ listed: 0, freed: 0, shared: 0, ready: true });
  });
});

describe("basket actions", () => {
  beforeEach(() => {
    calls.length = 0;
    for (const k of Object.keys(replies)) delete replies[k];
    resetBasketForTests();
    setState({ basket: [], scanId: 7, dialog: null, menu: null, toast: null, toastAction: null });
  });
  afterEach(() => vi.useRealTimers());

  it("adds only new ids, and does nothing at all when none is new", async () => {
    replies.kept_among = () => [];
    replies.basket_summary = (a: any) => ({ ids: a.ids });
    await addToBasket([1, 2, 2]);
    expect(getState().basket).toEqual([1, 2]);
    expect(getState().toast).toBe("已加入清理籃（2 項）");
    setState({ toast: null });
    calls.length = 0;
    await addToBasket([2, 1]);
    expect(calls).toEqual([]);
    expect(getState().toast).toBeNull();
  });

  it("asks before keep-marked items and adds them all when forced", async () => {
    setState({ basket: [1], menu: { x: 0, y: 0, ids: [5] } });
    replies.kept_among = () => [{ id: 5, name: "keep.me" }];
    await addToBasket([1, 4, 5]);
    expect(getState().basket).toEqual([1]);
    expect(getState().dialog).toEqual({ kind: "kept-warn", ids: [4, 5], rows: [{ id: 5, name: "keep.me" }] });
    expect(getState().menu).toBeNull();
    await addToBasket([4, 5], true);
    expect(getState().basket).toEqual([1, 4, 5]);
  });

  it("goes on when the keep check fails, and names the basket folder that holds a single new item", async () => {
    setState({ basket: [3] });
    replies.basket_summary = () => ({ ids: [3] });
    replies.ancestors = () => [
      { id: 0, name: "/r" },
      { id: 3, name: "proj" },
      { id: 8, name: "node_modules" },
      { id: 9, name: "x.js" },
    ];
    await addToBasket([9]);
    expect(getState().basket).toEqual([3, 9]);
    expect(getState().toast).toBe("已包含在「proj」裡，不會重複計算");
  });

  it("takes out with an undo that puts back exactly those ids", () => {
    setState({ basket: [1, 2, 3, 4] });
    takeOutOfBasket([2, 4, 9]);
    expect(getState().basket).toEqual([1, 3]);
    expect(getState().toast).toBe("已從清理籃拿出 2 項");
    setState({ basket: [1, 3, 6] });
    getState().toastAction!.run();
    expect(getState().basket).toEqual([1, 3, 6, 2, 4]);
    expect(getState().toast).toBeNull();
    removeFromBasket([1, 6]);
    expect(getState().basket).toEqual([3, 2, 4]);
    expect(getState().toast).toBeNull();
  });

  it("restores once per finished scan, merges, and saves later changes in one burst", async () => {
    vi.useFakeTimers();
    setState({ basket: [5] });
    replies.basket_restore = () => ({ ids: [6, 5], missing: 0, kept: 0 });
    replies.basket_save = () => null;
    await restoreBasket(7);
    expect(getState().basket).toEqual([5, 6]);
    expect(getState().toast).toBe("已放回上次的清理籃（2 項）");
    expect(calls.filter((c) => c.name === "basket_save")).toEqual([]);
    setState({ basket: [5, 6, 1] });
    setState({ basket: [5, 6, 1, 2] });
    vi.advanceTimersByTime(SAVE_DELAY_MS + 1);
    expect(calls.filter((c) => c.name === "basket_save")).toEqual([{ name: "basket_save", args: [5, 6, 1, 2] }]);
    // A save still pending when the next scan starts is dropped.
    setState({ basket: [5] });
    setState({ scanId: 8, basket: [] });
    vi.advanceTimersByTime(SAVE_DELAY_MS + 1);
    expect(calls.filter((c) => c.name === "basket_save")).toHaveLength(1);
  });

  it("saves at once after a restore with missing items, and drops a reply for a scan that is gone", async () => {
    replies.basket_restore = () => ({ ids: [4], missing: 2, kept: 0 });
    replies.basket_save = () => null;
    await restoreBasket(7);
    expect(getState().toast).toBe("2 個項目已經不在了，已從清理籃移除");
    expect(calls.filter((c) => c.name === "basket_save")).toEqual([{ name: "basket_save", args: [4] }]);
    const restore = restoreBasket(7);
    setState({ scanId: 8, basket: [] });
    await restore;
    expect(getState().basket).toEqual([]);
  });

  it("never saves for a scan whose basket was not restored", () => {
    vi.useFakeTimers();
    replies.basket_save = () => null;
    setState({ scanId: 9, basket: [1] });
    vi.advanceTimersByTime(SAVE_DELAY_MS * 2);
    expect(calls).toEqual([]);
  });
});
