// The compression dialog in a real browser on a temporary folder that is not btrfs: the estimate, a
// job whose files all stay unchanged, and closing the dialog while a slowed job still runs.
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { closeScanned, openBrowser, pageIpc, scanIntoExplore, shotPath, startHost, type Scanned } from "./harness";

let s: Scanned | undefined;
let folder = "";

const page = () => s!.browser.page;
const dialog = () => page().getByRole("dialog");
const listRow = (name: string) => page().locator(".list-body .list-row").filter({ has: page().getByText(name, { exact: true }) });
const status = async () => JSON.parse((await pageIpc(page(), "compress_status")).text);

beforeAll(async () => {
  folder = mkdtempSync(join(tmpdir(), "kv-e2e-compress-"));
  mkdirSync(join(folder, "logs"));
  for (let i = 0; i < 5; i++) writeFileSync(join(folder, "logs", `day${i}.log`), `2026-12-0${i} service started, all fine\n`.repeat(2000));
  const host = await startHost([], { KORVELUND_TEST_SLOW_COMPRESS_MS: "400" });
  const browser = await openBrowser();
  await browser.context.addInitScript(() => {
    localStorage.setItem("dmk.onboarded", "1");
    localStorage.setItem("dmk.mode", "advanced");
  });
  await browser.page.goto(host.url);
  await browser.page.locator(".topbar").waitFor();
  s = { host, browser, skipped: "" };
  s.skipped = await scanIntoExplore(browser.page, folder);
}, 60000);

afterAll(() => closeScanned(s, folder), 20000);

describe("compression dialog", () => {
  it("estimates, runs, and names only the first file the file system would not compress", async (ctx) => {
    if (s!.skipped) ctx.skip(s!.skipped);
    await listRow("logs").click({ button: "right" });
    await page().locator(".context-menu").getByRole("menuitem", { name: "壓縮以節省空間（系統內建，檔案照常使用）" }).click();
    await expect.poll(() => dialog().getByRole("heading").textContent()).toBe("壓縮「logs」以節省空間");
    await expect.poll(() => dialog().locator(".compress-estimate").textContent()).toMatch(/^估計：5 個檔案，磁碟上 .+ → 約 .+，可省約 .+（抽樣讀了 5 個檔案的開頭 .+ 估算）$/);
    await page().screenshot({ path: shotPath("compress-estimate.png") });
    await dialog().getByRole("button", { name: "開始壓縮" }).click();
    await expect.poll(() => page().evaluate(() => document.activeElement?.textContent)).toBe("停止");
    await expect.poll(() => dialog().getByRole("heading").textContent(), { timeout: 15000 }).toBe("壓縮完成");
    await expect.poll(() => dialog().locator("p").first().textContent()).toMatch(/^0 個檔案：磁碟上 .+ → .+。$/);
    const warn = await dialog().getByRole("alert").textContent();
    expect(warn).toMatch(/^有 5 個檔案沒有變更（可能正在使用或沒有權限），例如：/);
    expect(warn!.split(join(folder, "logs")).length).toBe(2);
    await page().screenshot({ path: shotPath("compress-result.png") });
    await dialog().getByRole("button", { name: "完成" }).click();
    await expect.poll(() => dialog().count()).toBe(0);
  }, 30000);

  it("closes on Escape while the job goes on", async (ctx) => {
    if (s!.skipped) ctx.skip(s!.skipped);
    const id = JSON.parse((await pageIpc(page(), "id_of_path", { path: join(folder, "logs") })).text);
    await page().evaluate((id) => (window as any).__dmk.set({ dialog: { kind: "compress", id, name: "logs", on: false } }), id);
    await expect.poll(() => dialog().textContent()).toContain("把這個資料夾裡的檔案恢復成不壓縮。");
    await dialog().getByRole("button", { name: "解除壓縮" }).click();
    await dialog().getByRole("button", { name: "停止" }).waitFor();
    await page().keyboard.press("Escape");
    await expect.poll(() => dialog().count()).toBe(0);
    expect((await status()).running).toBe(true);
    await expect.poll(async () => (await status()).running, { timeout: 15000 }).toBe(false);
  }, 30000);
});
