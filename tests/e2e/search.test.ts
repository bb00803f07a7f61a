// Search and filter in a real browser on a scanned fixture: the box waits for the scan, a typed name
// opens the results with its matches marked, names stay text, Escape clears, the templates and the
// filter line, the map highlight, and relaxed suggestions when nothing matches.
import { mkdirSync, mkdtempSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { closeScanned, openScanned, type Browser, type Scanned } from "./harness";

let scanned: Scanned | undefined;
let browser: Browser;
let folder = "";
let skipped = "";

function buildFixture(): string {
  const root = mkdtempSync(join(tmpdir(), "kv-e2e-search-"));
  const file = (rel: string, size: number) => writeFileSync(join(root, rel), Buffer.alloc(size, 1));
  mkdirSync(join(root, "docs"));
  mkdirSync(join(root, "empty"));
  file("report.txt", 3000);
  file("docs/<b>report.txt", 2000);
  file("docs/other.bin", 50000);
  file("old.bin", 20 * 1024 * 1024);
  const t = Date.now() / 1000 - 400 * 86400;
  utimesSync(join(root, "old.bin"), t, t);
  return root;
}

const page = () => browser.page;
const state = <T = any>(pick: string) => page().evaluate((p) => (window as any).__dmk.state()[p], pick) as Promise<T>;
const box = () => page().getByRole("searchbox", { name: "搜尋檔名" });
const resultNames = () => page().locator(".search-row .search-name > .name-text:first-child").allTextContents();

beforeAll(async () => {
  folder = buildFixture();
  scanned = await openScanned(folder);
  ({ browser, skipped } = scanned);
}, 60000);

afterAll(() => closeScanned(scanned, folder), 20000);

describe("search and filter", () => {
  it("waits for the scan, then finds names as typed and marks the matches", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    const done = await state("progress");
    await page().evaluate(() => (window as any).__dmk.set({ progress: { ...(window as any).__dmk.state().progress, done: false } }));
    expect(await box().isDisabled()).toBe(true);
    await page().evaluate((p) => (window as any).__dmk.set({ progress: p }), done);

    await box().fill("report");
    await expect.poll(() => state("tab")).toBe("search");
    await expect.poll(() => page().locator(".search-head").textContent()).toContain("找到 2 個");
    expect((await resultNames()).sort()).toEqual(["<b>report.txt", "report.txt"]);
    expect(await page().locator(".search-row mark").allTextContents()).toEqual(["report", "report"]);
    await expect.poll(() => page().locator(".search-row b").count()).toBe(0);
    expect(await page().evaluate(() => (window as any).__dmk.lastSearch.total)).toBe(2);

    await box().press("Escape");
    await expect.poll(() => state("tab")).toBe("map");
    await expect.poll(() => page().locator(".tabbar [role=tab]", { hasText: "篩選結果" }).count()).toBe(0);
  });

  it("lists the empty folder once and keeps the filter on a bad line", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await page().locator(".filter-bar .chip", { hasText: "空資料夾" }).click();
    await expect.poll(resultNames).toEqual(["empty"]);
    if ((await page().locator(".filter-line").count()) === 0) await page().getByRole("button", { name: "篩選 ▾" }).click();
    const line = page().getByRole("textbox", { name: "篩選語法（可直接修改）" });
    await line.fill("大小>500");
    await expect.poll(() => page().locator(".filter-bar [role=alert]").textContent()).toBe("看不懂大小「大小>500」，請寫成像「大小>1GB」或「>500MB」");
    expect((await state<any>("filter")).empty).toBe(true);
  });

  it("dims what does not match on the map", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await box().press("Escape");
    await box().fill("report");
    await box().press("Enter");
    await expect.poll(() => page().locator(".search-head").textContent()).toContain("找到 2 個");
    await page().getByRole("button", { name: "在分布圖上看" }).click();
    await expect.poll(() => state("mapFilter")).toBe(true);
    await expect
      .poll(() => page().evaluate(() => ((window as any).__dmk.treemapRects as any[]).some((r) => r.name === "old.bin" && r.hl < 255)))
      .toBe(true);
    await page().evaluate(() => (window as any).__dmk.set({ mapFilter: false }));
  });

  it("offers a relaxed filter that finds something when nothing matches", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    const line = page().getByRole("textbox", { name: "篩選語法（可直接修改）" });
    await line.fill("沒動>3年 大小>10MB");
    await expect.poll(() => page().locator(".relax").textContent()).toContain("沒有找到符合的檔案。");
    const chip = page().locator(".relax-chips .chip", { hasText: "時間改成「1 年」（1 個）" });
    await chip.click();
    await expect.poll(resultNames).toEqual(["old.bin"]);
  });
});
