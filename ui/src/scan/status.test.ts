import { describe, expect, it } from "vitest";
import { formatDayTime } from "../format";
import { scanStateText } from "./StatusBar";

describe("status bar state", () => {
  it("tells a saved result's opening time from a scan's duration", () => {
    expect(scanStateText({ done: true, cancelled: false, elapsedMs: 46, mode: "walk" })).toBe("掃描完成 · 用了 46 毫秒");
    expect(scanStateText({ done: true, cancelled: false, elapsedMs: 46, mode: "saved", scannedAt: 1_700_000_000 })).toBe(
      `${formatDayTime(1_700_000_000)} 的掃描結果 · 46 毫秒 內打開，沒有重新讀取磁碟`,
    );
    expect(scanStateText({ done: false, cancelled: false, elapsedMs: 1000 })).toMatch(/^掃描中 · 已用時間 /);
  });
});
