// The small-stuff sub-tab in a real browser: empty folders and zero-byte files of a scanned fixture, and
// the broken-file check from its start button to the found files with their reasons.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openBrowser, scanIntoExplore, shotPath, startHost, type Browser, type Host } from "./harness";

let host: Host;
let browser: Browser;
let folder = "";
let skipped = "";

function buildFixture(): string {
  const root = mkdtempSync(join(tmpdir(), "kv-e2e-small-"));
  mkdirSync(join(root, "hollow", "inner"), { recursive: true });
  mkdirSync(join(root, "pics"));
  writeFileSync(join(root, "pics", "cut.png"), Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(40, 7)]));
  writeFileSync(join(root, "pics", "zeros.jpg"), Buffer.alloc(3000));
  writeFileSync(join(root, "pics", "fine.svg.png"), "<svg/>");
  writeFileSync(join(root, "leftover.txt"), "");
  writeFileSync(join(root, ".gitkeep"), "");
  return root;
}

const page = () => browser.page;

beforeAll(async () => {
  folder = buildFixture();
  host = await startHost();
  browser = await openBrowser();
  await browser.context.addInitScript(() => localStorage.setItem("dmk.onboarded", "1"));
  await page().goto(host.url);
  await page().locator(".topbar").waitFor();
  skipped = await scanIntoExplore(page(), folder);
}, 60000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
}, 20000);

describe("small stuff", () => {
  it("lists empty folders and zero-byte files, then checks for broken files", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await page().locator(".tabbar [role=tab]", { hasText: "分析" }).click();
    await page().locator(".an-tabs [role=tab]", { hasText: "小東西清理" }).click();
    const panel = page().locator("[data-panel=small]");
    const empty = panel.locator("[data-section=空資料夾]");
    await expect.poll(() => empty.locator(".ss-row .an-fname").allTextContents()).toEqual(["hollow"]);
    expect(await panel.locator("[data-section='0 byte 的檔案'] .ss-row .an-fname").allTextContents()).toEqual(["leftover.txt"]);
    const start = panel.getByRole("button", { name: "開始檢查 3 個檔案" });
    await start.click();
    const found = panel.locator("[data-section=找到的損壞檔案]");
    await expect.poll(() => found.locator(".ss-row .an-fname").allTextContents(), { timeout: 10000 }).toEqual(["zeros.jpg", "cut.png"]);
    expect(await found.locator(".ss-why").allTextContents()).toEqual(["檔案不完整（可能下載或複製到一半），打不開", "內容不是這種檔案該有的樣子，打不開"]);
    await expect.poll(() => panel.locator(".an-summary").textContent()).toMatch(/^檢查了 3 個檔案，用了 \d+\.\d 秒。$/);
    await expect.poll(() => panel.getByRole("button", { name: "重新檢查" }).count()).toBe(1);
    await page().screenshot({ path: shotPath("analysis-small.png") });
  }, 40000);
});
