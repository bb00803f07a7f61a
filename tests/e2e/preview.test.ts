// The preview panel of the explore view over a scanned fixture: it follows the selection, asks nothing
// while collapsed, and shows pictures, the beginning of text files, the binary note and a video's facts.
import { randomBytes } from "node:crypto";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { closeScanned, openScanned, pageIpc, shotPath, type Scanned } from "./harness";

let opened: Scanned | undefined;
let folder = "";

function buildFixture(): string {
  const root = mkdtempSync(join(tmpdir(), "kv-e2e-preview-"));
  mkdirSync(join(root, "docs"));
  writeFileSync(join(root, "docs/notes.txt"), Array.from({ length: 40 }, (_, i) => `第 ${i + 1} 行：購物清單`).join("\n") + "\n");
  writeFileSync(join(root, "docs/garbled.txt"), randomBytes(4096));
  execFileSync("convert", ["-size", "400x300", "gradient:red-blue", join(root, "photo.png")]);
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=duration=3:size=320x240:rate=25", "-c:v", "mpeg4", join(root, "clip.mp4")]);
  return root;
}

const page = () => opened!.browser.page;
const idOf = async (rel: string) => JSON.parse((await pageIpc(page(), "id_of_path", { path: `${folder}/${rel}` })).text) as number;
const select = (id: number) => page().evaluate((id) => (window as any).__dmk.set({ selected: id, selectSource: "list" }), id);

beforeAll(async () => {
  folder = buildFixture();
  opened = await openScanned(folder);
}, 60000);

afterAll(async () => {
  await closeScanned(opened, folder);
}, 20000);

describe("preview panel", () => {
  it("asks nothing while collapsed and reads the selection when opened again", async (ctx) => {
    if (opened!.skipped) ctx.skip(opened!.skipped);
    const panel = page().locator(".preview-panel");
    const asked: string[] = [];
    page().on("request", (r) => {
      if (r.url().endsWith("/ipc/preview")) asked.push(r.postData() ?? "");
    });
    await expect.poll(() => panel.locator(".preview-body").textContent()).toContain("選一個檔案就會在這裡預覽。");
    await panel.locator(".preview-head").click();
    expect(await page().evaluate(() => localStorage.getItem("dmk.previewOpen"))).toBe("0");
    const notes = await idOf("docs/notes.txt");
    await select(notes);
    await page().waitForTimeout(300);
    expect(asked).toEqual([]);
    await panel.locator(".preview-head").click();
    await expect.poll(() => panel.locator(".preview-text").count()).toBe(1);
    expect(asked).toEqual([JSON.stringify({ id: notes, ffmpegDir: null })]);
    await expect.poll(() => panel.locator(".preview-name").textContent()).toBe("notes.txt");
    expect(await page().evaluate(() => localStorage.getItem("dmk.previewOpen"))).toBe("1");
  }, 30000);

  it("shows text with its encoding and line count, enlarges it, and names binary content", async (ctx) => {
    if (opened!.skipped) ctx.skip(opened!.skipped);
    const panel = page().locator(".preview-panel");
    await select(await idOf("docs/notes.txt"));
    await expect.poll(() => panel.locator(".preview-text").textContent()).toContain("第 1 行：購物清單");
    await expect.poll(() => panel.locator(".preview-line").first().textContent()).toBe("UTF-8 · 前 40 行");
    await expect.poll(() => panel.locator(".preview-line").last().textContent()).toMatch(/^[\d.]+ K?B · 修改於 \d{4}\/\d\d\/\d\d \d\d:\d\d$/);
    await panel.getByLabel("自動換行").uncheck();
    expect(await page().evaluate(() => localStorage.getItem("dmk.previewWrap"))).toBe("0");
    await page().screenshot({ path: shotPath("preview-text.png") });
    await panel.getByRole("button", { name: "放大預覽" }).click();
    const big = page().getByRole("dialog", { name: "預覽 notes.txt" });
    await expect.poll(() => big.count()).toBe(1);
    await expect.poll(() => page().evaluate(() => document.activeElement?.textContent)).toBe("關閉");
    await page().screenshot({ path: shotPath("preview-enlarged.png") });
    await select(await idOf("docs/garbled.txt"));
    await expect.poll(() => big.count()).toBe(0);
    await expect.poll(() => panel.locator(".preview-body").textContent()).toContain("看起來不是文字檔，無法預覽內容。");
    await expect.poll(() => panel.locator(".preview-text").count()).toBe(0);
  }, 30000);

  it("gives a video's length and size", async (ctx) => {
    if (opened!.skipped) ctx.skip(opened!.skipped);
    const panel = page().locator(".preview-panel");
    await select(await idOf("clip.mp4"));
    await expect.poll(() => panel.locator(".preview-line").first().textContent(), { timeout: 10000 }).toBe(
      "影片 0:03 · 320×240（畫面取自 10% 的位置）",
    );
  }, 30000);

  it("shows a picture and a still of a video", async (ctx) => {
    if (opened!.skipped) ctx.skip(opened!.skipped);
    const picture = page().locator(".preview-panel img.preview-picture");
    const loaded = () => picture.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth > 0 && img.src.startsWith("blob:"));
    await select(await idOf("photo.png"));
    await expect.poll(() => picture.getAttribute("alt"), { timeout: 10000 }).toBe("photo.png");
    await expect.poll(loaded, { timeout: 10000 }).toBe(true);
    await select(await idOf("clip.mp4"));
    await expect.poll(() => picture.getAttribute("alt"), { timeout: 15000 }).toBe("clip.mp4");
    await expect.poll(loaded, { timeout: 15000 }).toBe(true);
    await page().screenshot({ path: shotPath("preview-picture.png") });
  }, 40000);
});
