// The comparison with the previous scan and the growth chart in a real browser: a first scan shows the
// first-scan and one-snapshot texts; a second scan after adding a 5 MB file and deleting another shows
// the banner, the changes tab with its sections, a locate button that selects on the map, and a chart
// of two scans that the keyboard steps through. The trend history is checked through the test host.
import { mkdirSync, mkdtempSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openHost, pageIpc, scanIntoExplore, shotPath, type Browser, type Host } from "./harness";

let host: Host;
let browser: Browser;
let folder = "";
let skipped = "";

const page = () => browser.page;
const ipc = async (name: string, args: unknown = {}) => pageIpc(page(), name, args);
const trend = async () => JSON.parse((await ipc("trend")).text) as { snaps: { at: number; size: number }[] };

beforeAll(async () => {
  folder = mkdtempSync(join(tmpdir(), "kv-e2e-changes-"));
  mkdirSync(join(folder, "docs"));
  writeFileSync(join(folder, "docs", "old.bin"), Buffer.alloc(300000, 1));
  writeFileSync(join(folder, "keep.bin"), Buffer.alloc(100000, 1));
  ({ host, browser } = await openHost());
}, 60000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

describe("changes", () => {
  it("answers 尚未掃描 before any scan", async () => {
    const r = await ipc("trend");
    expect(r.ok).toBe(false);
    expect(r.text).toContain("尚未掃描");
  });

  it("shows the first-scan and one-snapshot texts after a first scan", async (ctx) => {
    skipped = await scanIntoExplore(page(), folder);
    if (skipped) return ctx.skip(skipped);
    await expect.poll(async () => (await trend()).snaps.length, { timeout: 10000 }).toBe(1);
    await page().getByRole("tab", { name: "空間變化" }).click();
    await page().getByText("這是這個資料夾第一次掃描", { exact: false }).waitFor();
    await page().getByText("每次掃描都會記一筆", { exact: false }).waitFor();
    await page().getByText("過去 24 小時有變動的檔案").waitFor();
    await expect.poll(() => page().locator(".banner-changes").count()).toBe(0);
  });

  it("compares a second scan with the first", async (ctx) => {
    if (skipped) return ctx.skip(skipped);
    writeFileSync(join(folder, "docs", "new-video.mp4"), Buffer.alloc(5 * 1024 * 1024, 2));
    unlinkSync(join(folder, "keep.bin"));
    expect(await scanIntoExplore(page(), folder, 30000, 2)).toBe("");

    await expect.poll(async () => (await trend()).snaps.length, { timeout: 10000 }).toBe(2);
    const t = await trend();
    expect(t.snaps[0].at).toBeLessThanOrEqual(t.snaps[1].at);
    expect(t.snaps[1].size).toBeGreaterThan(t.snaps[0].size);

    const banner = page().locator(".banner-changes");
    await banner.waitFor({ timeout: 10000 });
    await expect.poll(() => banner.textContent()).toMatch(/^和上次（.+）相比：\+/);
    await expect.poll(() => banner.textContent()).toContain("新增 1 個檔案、少了 1 個");
    await page().screenshot({ path: shotPath("changes-banner.png") });

    await banner.getByRole("button", { name: "看看哪裡變了" }).click();
    expect(await page().evaluate(() => (window as any).__dmk.state().tab)).toBe("changes");
    await page().getByRole("heading", { name: /新出現的大檔/ }).waitFor();
    await page().getByRole("heading", { name: /不見的東西/ }).waitFor();
    await expect.poll(() => page().locator(".change-section", { hasText: "不見的東西" }).textContent()).toContain("keep.bin");
    await page().getByText("（2 次掃描）").waitFor();
    await page().screenshot({ path: shotPath("changes-panel.png"), fullPage: true });

    const chart = page().getByRole("slider", { name: /成長趨勢圖/ });
    await chart.focus();
    const last = await chart.getAttribute("aria-valuetext");
    await page().keyboard.press("ArrowLeft");
    const first = await chart.getAttribute("aria-valuetext");
    expect(first).not.toBe(last);
    await expect.poll(() => chart.getAttribute("aria-valuenow")).toBe("1");

    // The new file's locate button goes to the map and selects it there.
    const row = page().locator(".change-section", { hasText: "新出現的大檔" }).locator(".change-row", { hasText: "new-video.mp4" });
    await row.getByRole("button", { name: "在分布圖上看" }).click();
    await expect.poll(() => page().evaluate(() => (window as any).__dmk.state().tab)).toBe("map");
    await expect.poll(() => page().evaluate(() => (window as any).__dmk.state().selected)).not.toBeNull();
    const id = await page().evaluate(() => (window as any).__dmk.state().selected);
    expect(JSON.parse((await ipc("node_info", { id })).text).name).toBe("new-video.mp4");
  });
});
