import { describe, expect, it } from "vitest";
import {
  formatCount,
  formatDate,
  formatDateTime,
  formatDayTime,
  durationText,
  formatDuration,
  formatPercent,
  formatSize,
  heatClass,
  lastComponent,
  rootPathParts,
} from "./format";
import { CATEGORIES, categoryColor, categoryLabel, tileTextColor } from "./categories";

const KB = 1024;
const MB = KB * 1024;
const PB = MB * MB * 1024;

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1.0 MB"],
    [MB * 1023.96, "1.0 GB"],
    [931.32 * 1024 * MB, "931.3 GB"],
    // Exactly halfway rounds up; just below halfway stays down.
    [1.25 * KB, "1.3 KB"],
    [1.15 * KB, "1.1 KB"],
    [2048 * PB, "2048.0 PB"],
    [1024 * PB, "1024.0 PB"],
    [-1, "—"],
    [Number.NaN, "—"],
    [Number.POSITIVE_INFINITY, "—"],
  ])("%s -> %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it("treats non-numbers as missing", () => {
    expect(formatSize(null)).toBe("—");
    expect(formatSize(undefined)).toBe("—");
  });
});

describe("formatCount", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1234567, "1,234,567"],
    [2.5, "3"],
    [1999.4, "1,999"],
  ])("%s -> %s", (n, text) => expect(formatCount(n)).toBe(text));
});

describe("formatPercent", () => {
  it.each([
    [0.5, 1000, "<0.1%"],
    [0, 1000, "0.0%"],
    [5, 0, "0.0%"],
    [5, -3, "0.0%"],
    [123, 1000, "12.3%"],
    [1, 1, "100.0%"],
    [1, 1000, "0.1%"],
  ])("(%s, %s) -> %s", (part, whole, text) => expect(formatPercent(part, whole)).toBe(text));
});

describe("formatDuration", () => {
  it.each([
    [350, "350 毫秒"],
    [999, "999 毫秒"],
    [999.6, "1000 毫秒"],
    [12500, "12.5 秒"],
    [59999, "60.0 秒"],
    [60000, "1 分 0 秒"],
    [125000, "2 分 5 秒"],
    [119600, "2 分 0 秒"],
  ])("%s -> %s", (ms, text) => expect(formatDuration(ms)).toBe(text));
});

describe("durationText", () => {
  it.each([
    [59, "0:59"],
    [60, "1:00"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [3661.4, "1:01:01"],
  ])("duration %d -> %s", (s, want) => {
    expect(durationText(s)).toBe(want);
  });
});

const secs = (...a: [number, number, number, number?, number?]) =>
  new Date(a[0], a[1] - 1, a[2], a[3] ?? 0, a[4] ?? 0).getTime() / 1000;

describe("dates", () => {
  it("writes local dates with two-digit fields and a dash for no date", () => {
    expect(formatDate(secs(2024, 3, 7, 9, 5))).toBe("2024/03/07");
    expect(formatDateTime(secs(2024, 3, 7, 9, 5))).toBe("2024/03/07 09:05");
    expect(formatDateTime(secs(2024, 12, 31, 23, 59))).toBe("2024/12/31 23:59");
    for (const none of [0, null, undefined]) {
      expect(formatDate(none)).toBe("—");
      expect(formatDateTime(none)).toBe("—");
    }
  });

  it.each([
    [secs(2024, 3, 6, 23, 59), secs(2024, 3, 7, 0, 1), "昨天 23:59"],
    [secs(2024, 3, 7, 0, 0), secs(2024, 3, 7, 23, 59), "今天 00:00"],
    [secs(2024, 3, 5, 12, 0), secs(2024, 3, 7, 12, 0), "2024/03/05 12:00"],
    [secs(2024, 3, 8, 8, 30), secs(2024, 3, 7, 12, 0), "2024/03/08 08:30"],
    [secs(2023, 12, 31, 22, 10), secs(2024, 1, 1, 1, 0), "昨天 22:10"],
  ])("formatDayTime(%s, %s) -> %s", (value, now, text) => expect(formatDayTime(value, now)).toBe(text));
});

describe("rootPathParts", () => {
  it.each([
    ["/", ["/"]],
    ["/home/ann/Music", ["/", "home", "ann", "Music"]],
    ["/mnt/share/", ["/", "mnt", "share"]],
    ["", []],
    ["data/x", ["data/", "x"]],
  ])("%s", (root, parts) => expect(rootPathParts(root)).toEqual(parts));
});

describe("lastComponent", () => {
  it.each([
    ["/data/photos/", "photos"],
    ["photos", "photos"],
    ["/", "/"],
    // Only "/" separates components, so a newline or backslash stays inside the name.
    ["/home/u/two\nlines/last\nname", "last\nname"],
    ["/srv/a\\b", "a\\b"],
  ])("%j -> %j", (path, name) => expect(lastComponent(path)).toBe(name));
});

describe("heatClass", () => {
  it.each([
    [10, 100, true, "top"],
    [0, 100, true, "minor"],
    [0.5, 100, false, "minor"],
    [1, 100, false, ""],
    [5, 0, false, ""],
    [0, 0, true, ""],
  ])("(%s, %s, %s) -> %j", (v, p, top, cls) => expect(heatClass(v, p, top)).toBe(cls));
});

describe("categories", () => {
  it("keeps the legend order and ten distinct ids", () => {
    expect(CATEGORIES.map((c) => c.id)).toEqual([1, 8, 2, 5, 4, 7, 6, 3, 9, 0]);
  });

  it("falls back to 其他 for unknown ids", () => {
    expect(categoryColor(42, false)).toBe(categoryColor(0, false));
    expect(categoryColor(-1, true)).toBe("#52514e");
    expect(categoryLabel(42)).toBe("其他");
    expect(categoryLabel(8)).toBe("程式開發的暫存（可重建）");
  });

  it.each([
    [5, false, "#0b0b0b"],
    [0, false, "#0b0b0b"],
    [1, false, "#ffffff"],
    [0, true, "#f0efec"],
    [5, true, "#ffffff"],
    [77, true, "#f0efec"],
  ])("tile text on %s (dark %s) is %s", (id, dark, colour) => expect(tileTextColor(id, dark)).toBe(colour));
});
