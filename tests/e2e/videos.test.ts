// Similar videos on the duplicates page over ffmpeg test clips made here: five frames per clip of a
// similar pair, and the set-up help when the tools are missing.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { closeScanned, openScanned, shotPath, type Scanned } from "./harness";

let opened: Scanned | undefined;
let folder = "";

const ffmpeg = (...args: string[]) => execFileSync("ffmpeg", ["-v", "error", "-y", ...args]);

function buildFixture(): string {
  const root = mkdtempSync(join(tmpdir(), "kv-e2e-videos-"));
  for (const d of ["clips", "docs", "no-tools"]) mkdirSync(join(root, d));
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

describe("similar videos", () => {
  it("takes five frames of each clip of a similar pair", async (ctx) => {
    if (opened!.skipped) ctx.skip(opened!.skipped);
    await sub("相似的影片").click();
    const view = page().locator("[data-sub=videos]");
    await view.getByRole("button", { name: "開始找相似的影片" }).click();
    await expect.poll(() => view.locator(".dp-big").textContent(), { timeout: 40000 }).toBe("1 組相似的影片");
    const card = view.locator(".dp-media-group");
    expect(await card.locator(".dp-card-head").textContent()).toContain("2 個相似的影片");
    await expect.poll(() => card.locator(".dp-frames img").count(), { timeout: 15000 }).toBe(10);
    expect(await card.locator(".dp-frames img").first().getAttribute("alt")).toBe("party.mp4 第 1 張影格");
    expect(await card.locator(".dp-item-facts").first().textContent()).toMatch(/^640×480 · 0:04 · /);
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
    expect(await view.locator(".dp-stored").textContent()).toBe(`目前指定的資料夾：${empty}（裡面沒有 ffmpeg 和 ffprobe）`);
    await p.screenshot({ path: shotPath("dupes-videos-help.png") });
    await view.getByRole("button", { name: "選擇 ffmpeg 所在的資料夾…" }).click();
    await expect.poll(() => view.locator(".dp-stored").textContent()).toBe(`目前指定的資料夾：${folder}/docs（裡面沒有 ffmpeg 和 ffprobe）`);
    expect(await p.evaluate(() => localStorage.getItem("dale-mark.ffmpegDir"))).toBe(`${folder}/docs`);
  }, 60000);
});
