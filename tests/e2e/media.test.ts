// Similar images and videos on the duplicates page, over ImageMagick pictures and ffmpeg test clips
// made here: regrouping by the slider, thumbnails through the page-wide queue, the confirmation for
// many ticked pictures, and the video finder with and without its tools.
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { closeScanned, openScanned, shotPath, type Scanned } from "./harness";

let opened: Scanned | undefined;
let folder = "";

const magick = (...args: string[]) => execFileSync("convert", args);
const ffmpeg = (...args: string[]) => execFileSync("ffmpeg", ["-v", "error", "-y", ...args]);

function buildFixture(): string {
  const root = mkdtempSync(join(tmpdir(), "kv-e2e-media-"));
  for (const d of ["pics", "sets", "clips", "long", "docs", "no-tools"]) mkdirSync(join(root, d));
  magick("-seed", "7", "-size", "640x480", "plasma:fractal", join(root, "pics/beach.png"));
  magick(join(root, "pics/beach.png"), "-resize", "600x450", "-quality", "97", join(root, "pics/beach-small.jpg"));
  magick("-seed", "99", "-size", "640x480", "plasma:fractal", join(root, "pics/forest.png"));
  magick("-seed", "3", "-size", "1600x400", "plasma:fractal", join(root, "long/strip.png"));
  mkdirSync(join(root, "long/again"));
  cpSync(join(root, "long/strip.png"), join(root, "long/again/strip.png"));
  // Two pictures with many copies each, one copy per folder: 59 + 41 extra copies to tick.
  magick("-seed", "11", "-size", "500x400", "plasma:fractal", "-quality", "97", join(root, "sets/red.jpg"));
  magick("-seed", "12", "-size", "500x400", "plasma:fractal", "-quality", "97", join(root, "sets/blue.jpg"));
  for (let i = 0; i < 60; i++) cpSync(join(root, "sets/red.jpg"), join(root, `sets/r${String.fromCharCode(97 + (i % 26))}${i}/red.jpg`));
  for (let i = 0; i < 42; i++) cpSync(join(root, "sets/blue.jpg"), join(root, `sets/b${String.fromCharCode(97 + (i % 26))}${i}/blue.jpg`));
  rmSync(join(root, "sets/red.jpg"));
  rmSync(join(root, "sets/blue.jpg"));
  ffmpeg("-f", "lavfi", "-i", "testsrc2=duration=4:size=640x480:rate=25", "-c:v", "mpeg4", "-q:v", "2", join(root, "clips/party.mp4"));
  ffmpeg("-i", join(root, "clips/party.mp4"), "-vf", "scale=480:360", "-c:v", "mpeg4", "-q:v", "1", join(root, "clips/party-small.mp4"));
  return root;
}

const page = () => opened!.browser.page;
const sub = (name: string) => page().getByRole("tablist", { name: "找什麼" }).getByRole("tab", { name });

beforeAll(async () => {
  folder = buildFixture();
  opened = await openScanned(folder);
  await page().locator(".tabbar [role=tab]", { hasText: "重複檔案" }).click();
}, 90000);

afterAll(async () => {
  await closeScanned(opened, folder);
}, 20000);

describe("similar images", () => {
  it("groups look-alike pictures, regroups by the slider and loads at most four thumbnails at once", async (ctx) => {
    if (opened!.skipped) ctx.skip(opened!.skipped);
    let inFlight = 0;
    let most = 0;
    const heads = new Set<string>();
    await page().route("**/ipc/sim_thumb", async (route) => {
      inFlight++;
      most = Math.max(most, inFlight);
      await new Promise((r) => setTimeout(r, 60));
      const res = await route.fetch();
      heads.add((await res.body()).subarray(0, 3).toString("hex"));
      inFlight--;
      await route.fulfill({ response: res });
    });
    await sub("相似的圖片").click();
    const view = page().locator("[data-sub=images]");
    await expect.poll(() => view.locator(".dp-note").last().textContent()).toContain("按「開始找相似的圖片」");
    await view.getByRole("button", { name: "開始找相似的圖片" }).click();
    await expect.poll(() => view.locator(".dp-big").textContent(), { timeout: 30000 }).toBe("4 組相似的圖片");
    const beach = view.locator(".dp-media-group").filter({ hasText: "beach.png" });
    await expect.poll(() => beach.locator(".dp-card-head").textContent()).toContain("2 個相似的圖片");
    // Thumbnails load as they come into view.
    await beach.scrollIntoViewIfNeeded();
    await expect.poll(() => beach.locator(".dp-thumb img").count(), { timeout: 10000 }).toBe(2);
    const src = await beach.locator(".dp-thumb img").first().getAttribute("src");
    expect(src).toMatch(/^blob:/);
    expect(await beach.locator(".dp-thumb img").first().evaluate((img: HTMLImageElement) => img.naturalWidth)).toBeGreaterThan(0);
    const strip = view.locator(".dp-media-group").filter({ has: page().locator(".dp-item-folder", { hasText: "/long/again" }) });
    await expect.poll(() => strip.locator(".badge", { hasText: "細長圖・分段顯示" }).count()).toBe(2);
    await page().screenshot({ path: shotPath("dupes-images.png") });

    // Tick, then move the slider: the last run is regrouped at the new threshold and the ticks go.
    await view.getByRole("button", { name: "保留解析度最高的" }).click();
    await expect.poll(() => view.locator(".dp-item.on").count()).toBeGreaterThan(0);
    const asked: number[] = [];
    page().on("request", (r) => {
      if (r.url().endsWith("/ipc/sim_images_status")) asked.push(JSON.parse(r.postData() ?? "{}").threshold);
    });
    await page().route("**/ipc/sim_images_status", async (route) => {
      await new Promise((r) => setTimeout(r, 500));
      await route.continue();
    });
    await view.getByRole("slider", { name: "相似程度" }).fill("9");
    await expect.poll(() => view.locator(".dp-line").textContent()).toBe("依新的相似程度重新分組…");
    await expect.poll(() => view.locator(".dp-media-group").count()).toBeGreaterThan(0);
    await expect.poll(() => view.locator(".dp-line").count(), { timeout: 5000 }).toBe(0);
    expect(asked).toContain(9);
    await expect.poll(() => view.locator(".dp-item.on").count()).toBe(0);
    await page().unroute("**/ipc/sim_images_status");
    await page().unroute("**/ipc/sim_thumb");
    expect(most).toBeGreaterThan(0);
    expect(most).toBeLessThanOrEqual(4);
    expect([...heads]).toEqual(["ffd8ff"]);
  }, 90000);

  it("asks before adding 102 or 101 ticked pictures and adds 100 at once", async (ctx) => {
    if (opened!.skipped) ctx.skip(opened!.skipped);
    const view = page().locator("[data-sub=images]");
    const regrouped = page().waitForResponse("**/ipc/sim_images_status");
    await view.getByRole("slider", { name: "相似程度" }).fill("4");
    await regrouped;
    await expect.poll(() => view.locator(".dp-line").count()).toBe(0);
    await expect.poll(() => view.locator(".dp-big").textContent()).toBe("4 組相似的圖片");
    await view.getByRole("button", { name: "保留檔案最大的" }).click();
    const add = view.getByRole("button", { name: /^把勾選的 102 個/ });
    await add.click();
    const dialog = page().getByRole("dialog");
    await expect.poll(() => dialog.locator(".modal-title").textContent()).toMatch(/^要把 102 個圖片（.+）加入清理籃嗎？$/);
    await page().screenshot({ path: shotPath("dupes-images-confirm.png") });
    await page().keyboard.press("Enter");
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await page().evaluate(() => (window as any).__dmk.state().basket.length)).toBe(0);
    // 101 still asks; 100 go in at once.
    const ticked = view.locator(".dp-item.on input[type=checkbox]");
    await ticked.first().click();
    await view.getByRole("button", { name: /^把勾選的 101 個/ }).click();
    await expect.poll(() => dialog.count()).toBe(1);
    await page().keyboard.press("Escape");
    await ticked.first().click();
    await view.getByRole("button", { name: /^把勾選的 100 個/ }).click();
    await expect.poll(() => page().evaluate(() => (window as any).__dmk.state().basket.length)).toBe(100);
    await expect.poll(() => dialog.count()).toBe(0);
  }, 60000);
});

describe("similar videos", () => {
  it("takes five frames of each clip of a similar pair", async (ctx) => {
    if (opened!.skipped) ctx.skip(opened!.skipped);
    await sub("相似的影片").click();
    const view = page().locator("[data-sub=videos]");
    await view.getByRole("button", { name: "開始找相似的影片" }).click();
    await expect.poll(() => view.locator(".dp-big").textContent(), { timeout: 40000 }).toBe("1 組相似的影片");
    const card = view.locator(".dp-media-group");
    await expect.poll(() => card.locator(".dp-card-head").textContent()).toContain("2 個相似的影片");
    await expect.poll(() => card.locator(".dp-frames img").count(), { timeout: 15000 }).toBe(10);
    await expect.poll(() => card.locator(".dp-frames img").first().getAttribute("alt")).toBe("party.mp4 第 1 張影格");
    await expect.poll(() => card.locator(".dp-item-facts").first().textContent()).toMatch(/^640×480 · 0:04 · /);
    await page().screenshot({ path: shotPath("dupes-videos.png") });
  }, 90000);
});

describe("video tools missing", () => {
  let bare: Scanned | undefined;
  afterAll(async () => {
    await closeScanned(bare, "");
  }, 20000);

  it("explains how to get ffmpeg and names the stored folder that lacks it", async (ctx) => {
    if (opened!.skipped) ctx.skip(opened!.skipped);
    bare = await openScanned(folder, ["--no-ffmpeg"]);
    const p = bare.browser.page;
    const empty = join(folder, "no-tools");
    await p.evaluate((dir) => localStorage.setItem("dale-mark.ffmpegDir", dir), empty);
    await p.route("**/shell/dialog_open", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(join(folder, "docs")) }));
    await p.locator(".tabbar [role=tab]", { hasText: "重複檔案" }).click();
    await p.getByRole("tablist", { name: "找什麼" }).getByRole("tab", { name: "相似的影片" }).click();
    const view = p.locator("[data-sub=videos]");
    await expect.poll(() => view.locator("h3").textContent()).toBe("需要安裝 ffmpeg 才能比較影片內容");
    await expect.poll(() => view.locator(".dp-stored").textContent()).toBe(`目前指定的資料夾：${empty}（裡面沒有 ffmpeg 和 ffprobe）`);
    await p.screenshot({ path: shotPath("dupes-videos-help.png") });
    await view.getByRole("button", { name: "選擇 ffmpeg 所在的資料夾…" }).click();
    await expect.poll(() => view.locator(".dp-stored").textContent()).toBe(`目前指定的資料夾：${folder}/docs（裡面沒有 ffmpeg 和 ffprobe）`);
    expect(await p.evaluate(() => localStorage.getItem("dale-mark.ffmpegDir"))).toBe(`${folder}/docs`);
  }, 60000);
});
