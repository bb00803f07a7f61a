// The analysis tab in a real browser on a scanned fixture: types by size with their extensions, the map
// isolating one category, ages with the largest old files, long paths, owners in advanced mode only, and
// the current-folder summary's top-five share.
import { mkdirSync, mkdtempSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir, userInfo } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { closeScanned, openScanned, pageIpc, shotPath, type Browser, type Scanned } from "./harness";

let scanned: Scanned | undefined;
let browser: Browser;
let folder = "";
let skipped = "";

const LONG = ["a".repeat(100), "b".repeat(100), "c".repeat(60)];

function buildFixture(): string {
  const root = mkdtempSync(join(tmpdir(), "kv-e2e-analysis-"));
  const file = (rel: string, size: number, ageDays = 0) => {
    const p = join(root, rel);
    writeFileSync(p, Buffer.alloc(size, 1));
    if (ageDays) {
      const t = Date.now() / 1000 - ageDays * 86400;
      utimesSync(p, t, t);
    }
  };
  mkdirSync(join(root, "media"));
  mkdirSync(join(root, "plain"));
  mkdirSync(join(root, ...LONG), { recursive: true });
  file("media/film.mp4", 300000);
  file("media/old.mp4", 120000, 1500);
  file("media/pic.jpg", 50000, 1500);
  file("README", 20000);
  file("notes.txt", 5000);
  file("plain/x.txt", 100);
  file("extra.bin", 1000);
  file(join(...LONG, "deep.txt"), 10);
  return root;
}

const page = () => browser.page;
const state = <T = any>(pick: string) => page().evaluate((p) => (window as any).__dmk.state()[p], pick) as Promise<T>;
const set = (patch: Record<string, unknown>) => page().evaluate((p) => (window as any).__dmk.set(p), patch);
const ipc = (name: string, args: unknown = {}): Promise<any> => pageIpc(page(), name, args);
const subTab = (label: string) => page().locator(".an-tabs [role=tab]", { hasText: label });
const idOf = async (rel: string) => JSON.parse((await ipc("id_of_path", { path: rel ? `${folder}/${rel}` : folder })).text) as number;

beforeAll(async () => {
  folder = buildFixture();
  scanned = await openScanned(folder);
  ({ browser, skipped } = scanned);
}, 60000);

afterAll(() => closeScanned(scanned, folder), 20000);

describe("analysis tab", () => {
  it("lists types by size, expands the first, and isolates a category on the map", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await page().locator(".tabbar [role=tab]", { hasText: "分析" }).click();
    await subTab("檔案類型").click();
    const types = page().locator("[data-panel=types] .an-type");
    await expect.poll(() => types.count()).toBeGreaterThan(1);
    // Video (1) holds the most bytes, so it comes first and is open.
    await expect.poll(() => types.first().getAttribute("data-cat")).toBe("1");
    expect(await types.first().locator(".an-ext").allTextContents()).toEqual([expect.stringContaining(".mp4")]);
    const other = page().locator("[data-panel=types] .an-type[data-cat='0']");
    await other.locator(".chev-btn").click();
    await expect.poll(() => other.locator(".an-ext .an-label").allTextContents()).toContain("（沒有副檔名）");
    expect(await types.first().locator(".an-ext").count()).toBe(0);  // one open at a time
    await page().screenshot({ path: shotPath("analysis-types.png") });

    await types.first().getByRole("button", { name: "在分布圖上看" }).click();
    await expect.poll(() => state("tab")).toBe("map");
    await expect.poll(() => state("isolateCat")).toBe(1);
    await set({ isolateCat: null });
  });

  it("shows the largest old files of an age bucket", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await set({ tab: "analysis", analysisSub: "ages" });
    const old = page().locator(".an-age", { hasText: "3 年以上" });
    await expect.poll(() => old.textContent()).toContain("2 個檔案");
    await old.click();
    await expect.poll(() => page().locator(".an-sub .an-title").textContent()).toBe("「3 年以上」最大的檔案");
    await expect.poll(() => page().locator(".an-sub .an-fname").allTextContents()).toEqual(["old.mp4", "pic.jpg"]);
  });

  it("tells when no path is too long, then counts one over 260 units", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await set({ current: await idOf("plain"), analysisSub: "long" });
    await expect.poll(() => page().locator("[data-panel=long] .an-empty").textContent()).toBe("這裡沒有路徑超過 260 個字元的檔案。");
    await set({ current: 0 });
    await expect.poll(() => page().locator("[data-panel=long] .an-hint b").textContent()).toBe("1 個");
    const path = `${folder}/${LONG.join("/")}/deep.txt`;
    await expect.poll(() => page().locator("[data-panel=long] .an-path").textContent()).toBe(path);
    await expect.poll(() => page().locator("[data-panel=long] .an-len").textContent()).toBe(String(path.length));
  });

  it("offers owners in advanced mode only and names the current user", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await set({ mode: "simple", analysisSub: "types" });
    await expect.poll(() => subTab("依擁有者").count()).toBe(0);
    await set({ mode: "advanced" });
    await subTab("依擁有者").click();
    await page().getByRole("button", { name: "計算擁有者" }).click();
    const owner = page().locator(".an-owner").first();
    await expect.poll(() => owner.locator(".an-label").textContent(), { timeout: 10000 }).toBe(userInfo().username);
    await expect.poll(() => page().locator(".an-summary").textContent()).toMatch(/^8 個檔案 · 用了 \d+\.\d 秒。點一列看那個帳戶最大的檔案。$/);
    await owner.click();
    await expect.poll(() => page().locator(".an-sub .an-file").count()).toBe(8);
    await expect.poll(() => page().getByRole("button", { name: "重新計算" }).count()).toBe(1);

    // Back in simple mode the stored "owners" falls back to another panel, with no sub-tab marked.
    await set({ mode: "simple" });
    await expect.poll(() => page().locator("[data-panel=owners]").count()).toBe(0);
    await expect.poll(() => page().locator(".an-tabs [aria-selected=true]").count()).toBe(0);
  });

  it("shows the top-five share only for folders with more than five children", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    const summary = page().locator(".folder-summary");
    await set({ current: await idOf("media") });
    await expect.poll(() => summary.locator(".fs-name").textContent()).toBe("media");
    await expect.poll(() => summary.locator(".fs-top5").count()).toBe(0);
    // The root has six children.
    await set({ current: 0 });
    await expect.poll(() => summary.locator(".fs-top5").textContent()).toMatch(/^前 5 大項目占 \d+\.\d%$/);
  });
});
