import { describe, expect, it } from "vitest";
import { bannerShown, deltaText, pollAgain, shortTime, splitPath, trendScale, trendWithSeconds, type ScanChanges } from "./changes";

describe("deltaText", () => {
  it.each([
    [0, "+0 B"],
    [1536, "+1.5 KB"],
    [-2048, "\u22122.0 KB"],
  ])("%i reads %s", (d, text) => expect(deltaText(d)).toBe(text));
});

describe("shortTime", () => {
  it("writes month and day without zeros, time with two digits", () => {
    const t = new Date(2024, 2, 5, 7, 4, 9).getTime() / 1000;
    expect(shortTime(t, false)).toBe("3/5 07:04");
    expect(shortTime(t, true)).toBe("3/5 07:04:09");
  });
});

describe("trend", () => {
  it("labels with seconds only within an hour", () => {
    expect(trendWithSeconds([{ at: 1000 }, { at: 4599 }])).toBe(true);
    expect(trendWithSeconds([{ at: 1000 }, { at: 4600 }])).toBe(false);
  });

  it("places snapshots across the plot and values from its bottom", () => {
    const sc = trendScale(480, 3, [["全部", [0, 50, 100]]]);
    expect(sc.plotW).toBe(400);
    expect([sc.x(0), sc.x(1), sc.x(2)]).toEqual([64, 264, 464]);
    expect([sc.y(0), sc.y(100)]).toEqual([192, 12]);
    // Nothing but zeros still gives a scale.
    expect(trendScale(0, 1, [["全部", [0]]])).toMatchObject({ plotW: 10, max: 1 });
    expect(trendScale(0, 1, [["全部", [0]]]).x(0)).toBe(69);
  });
});

describe("comparison", () => {
  const ready = (p: Partial<ScanChanges>): ScanChanges => ({ state: "ready", prevAt: 1, oldTotal: 0, newTotal: 0, delta: 0, ...p });
  it("shows the banner only for a ready comparison that changed", () => {
    expect(bannerShown(ready({}))).toBe(false);
    expect(bannerShown(ready({ resizedFiles: 1 }))).toBe(true);
    expect(bannerShown(ready({ delta: -5 }))).toBe(true);
    expect(bannerShown(ready({ delta: 5, prevAt: null }))).toBe(false);
    expect(bannerShown(ready({ delta: 5, state: "computing" }))).toBe(false);
  });

  it("polls while computing, and six replies at most before it starts", () => {
    expect(pollAgain("computing", 40)).toBe(true);
    expect(pollAgain("none", 5)).toBe(true);
    expect(pollAgain("none", 6)).toBe(false);
    expect(pollAgain("ready", 1)).toBe(false);
  });

  it("splits a path at its last slash", () => {
    expect(splitPath("/data/a b/c.mp4")).toEqual({ name: "c.mp4", folder: "/data/a b" });
    expect(splitPath("c")).toEqual({ name: "c", folder: "" });
  });
});
