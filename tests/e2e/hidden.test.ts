// The hidden-space sub-tab and banner in a real browser: a folder scan gets the folder-scan text and no
// banner; a tmpfs mount point whose used space a test hook raises past the threshold gets both.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openBrowser, pageIpc, scanIntoExplore, shotPath, startHost, type Browser, type Host } from "./harness";

let host: Host;
let browser: Browser;
let base = "";
let mounted = "";

const page = () => browser.page;
const analysis = async () => {
  await page().locator(".tabbar [role=tab]", { hasText: "分析" }).click();
  await page().locator(".an-tabs [role=tab]", { hasText: "看不到的空間" }).click();
};

beforeAll(async () => {
  base = mkdtempSync(join(tmpdir(), "kv-e2e-hidden-"));
  mkdirSync(join(base, "plain"));
  writeFileSync(join(base, "plain", "a.txt"), "hello");
  const vol = join(base, "vol");
  mkdirSync(vol);
  try {
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=16m", "kvtest", vol], { stdio: "ignore" });
    mounted = vol;
    writeFileSync(join(vol, "big.bin"), Buffer.alloc(200000, 1));
    // This user's trash on the mount: the recycle item, in the scan, with a node to locate.
    const trash = join(vol, `.Trash-${process.getuid!()}`);
    mkdirSync(join(trash, "files"), { recursive: true });
    mkdirSync(join(trash, "info"));
    writeFileSync(join(trash, "files", "old.txt"), Buffer.alloc(5000, 2));
    writeFileSync(join(trash, "info", "old.txt.trashinfo"), "[Trash Info]\nPath=/old.txt\nDeletionDate=2026-01-01T00:00:00\n");
  } catch {
    mounted = "";
  }
  host = await startHost([], { KORVELUND_TEST_HIDDEN_EXTRA_USED: String(5 * 1073741824) });
  browser = await openBrowser();
  await browser.context.addInitScript(() => localStorage.setItem("dmk.onboarded", "1"));
  await page().goto(host.url);
  await page().locator(".topbar").waitFor();
}, 60000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  if (mounted) execFileSync("umount", ["-l", mounted], { stdio: "ignore" });
  if (base) rmSync(base, { recursive: true, force: true });
}, 20000);

describe("hidden space", () => {
  it("explains that a folder scan is not a drive scan, without a banner", async () => {
    await scanIntoExplore(page(), join(base, "plain"));
    await analysis();
    await expect.poll(() => page().locator("[data-panel=hidden] .an-hint").textContent()).toContain("例如 /");
    await expect.poll(() => page().locator(".banner-hidden").count()).toBe(0);
  }, 40000);

  it("shows the banner on a mount point and opens the panel from it", async (ctx) => {
    if (!mounted) ctx.skip("mounting a tmpfs is refused here");
    // A host of its own: the page follows one scan per host session.
    await host.stop();
    host = await startHost([], { KORVELUND_TEST_HIDDEN_EXTRA_USED: String(5 * 1073741824) });
    await page().goto(host.url);
    await page().locator(".topbar").waitFor();
    await scanIntoExplore(page(), mounted);
    const banner = page().locator(".banner-hidden");
    await banner.waitFor({ timeout: 10000 });
    await banner.getByRole("button", { name: "看看是什麼" }).click();
    const panel = page().locator("[data-panel=hidden]");
    await expect.poll(() => panel.locator(".hs-item[data-key=restore] .hs-size").textContent()).toBe("需要系統管理員才能知道");
    const items = await panel.locator(".hs-items").first().locator(".hs-item").evaluateAll((els) => els.map((e) => e.getAttribute("data-key") ?? "unexplained"));
    expect(items).toEqual(["restore", "denied", "fs", "unexplained"]);
    await expect.poll(() => panel.locator(".hs-item[data-key=recycle]").count()).toBe(1);
    await expect.poll(() => page().locator(".an-tabs [role=tab][aria-selected=true]").textContent()).toBe("看不到的空間");
    await page().screenshot({ path: shotPath("analysis-hidden.png") });
    const recycle = panel.locator(".hs-item[data-key=recycle]");
    await recycle.getByRole("button", { name: "在分布圖上看" }).click();
    await expect.poll(() => page().evaluate(() => (window as any).__dmk.state().tab)).toBe("map");
    const trashId = JSON.parse((await pageIpc(page(), "id_of_path", { path: `${mounted}/.Trash-${process.getuid!()}` })).text);
    await expect.poll(() => page().evaluate(() => (window as any).__dmk.state().selected)).toBe(trashId);
  }, 40000);
});
