import { describe, expect, it } from "vitest";
import { progressView } from "./progress";

describe("update download progress", () => {
  it("shows the connecting text, a capped share with a total, bytes alone without one", () => {
    expect(progressView(null)).toEqual({ pct: null, text: "正在連線到更新伺服器…" });
    expect(progressView({ done: 2048, total: null }).pct).toBeNull();
    expect(progressView({ done: 2048, total: null }).text).toMatch(/^已下載 \S+/);
    expect(progressView({ done: 50, total: 200 }).pct).toBe(25);
    expect(progressView({ done: 300, total: 200 }).pct).toBe(100);
    expect(progressView({ done: 1, total: 0 }).pct).toBeNull();
  });
});
