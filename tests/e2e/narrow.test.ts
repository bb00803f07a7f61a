// The page in narrow windows, not elevated: at 1,024 × 700 and at the 960 × 600 minimum 取消 stays in
// the window and stops a paced scan, the admin offer's refusal shows, folders the scan never reached say
// so, the folder list fits its pane with every number and date whole (also at large text), the drive
// cards show the reclaim line and the whole mount path, and a typed "~/" is the home folder.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openBrowser, pageIpc, shotPath, startHost, type Browser, type Host } from "./harness";

let host: Host;
let browser: Browser;
let home = "";
let skipped = "";

const page = () => browser.page;
const state = <T = any>(pick: string) => page().evaluate((p) => (window as any).__dmk.state()[p], pick) as Promise<T>;
const set = (patch: Record<string, unknown>) => page().evaluate((p) => (window as any).__dmk.set(p), patch);

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), "kv-e2e-narrow-"));
  for (let i = 0; i < 40; i++) mkdirSync(join(home, "folder", `資料夾${i}`, "sub"), { recursive: true });
  writeFileSync(join(home, "folder", "資料夾0", "a.txt"), "a");
  // Network pacing makes the scan slow enough to cancel; no elevation program, not elevated.
  host = await startHost(["--simulate-network"], {
    HOME: home,
    KORVELUND_TEST_ELEVATED: "0",
    KORVELUND_TEST_PKEXEC: join(home, "no-such-pkexec"),
  });
  browser = await openBrowser();
  await browser.context.addInitScript(() => localStorage.setItem("dmk.onboarded", "1"));
  await page().goto(host.url);
  await page().locator(".drive-card").first().waitFor({ timeout: 15000 });
  const probe = await pageIpc(page(), "start_scan", {});
  if (!probe.ok && probe.text.includes("not available")) skipped = "start_scan is not in the router yet";
}, 40000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
}, 20000);

// Elements whose text is wider than their box: a cut number or date.
async function cutCells(): Promise<string[]> {
  return page().evaluate(() =>
    [...document.querySelectorAll(".list-row .cell.num, .list-row .share-cell .num")]
      .filter((el) => el.scrollWidth > el.clientWidth + 0.5)
      .map((el) => el.textContent ?? ""),
  );
}

async function fitsItsPane() {
  const body = page().locator(".list-body");
  const { scroll, client } = await body.evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth }));
  expect(scroll, "the folder list scrolls sideways").toBeLessThanOrEqual(client);
  const wide = await page().evaluate(() =>
    [...document.querySelectorAll("body *")]
      .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 0.5 && getComputedStyle(el).visibility !== "hidden")
      .map((el) => `${el.tagName}.${el.className}`)
      .slice(0, 5),
  );
  expect(wide, "parts of the page lie beyond the window's right edge").toEqual([]);
  expect(await cutCells()).toEqual([]);
}

describe.each([
  [1024, 700],
  [960, 600],
])("a %i × %i window", (width, height) => {
  it("shows the reclaim line and the whole mount path on the drive cards", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await page().setViewportSize({ width, height });
    await set({ view: "home" });
    const root = page().locator(".drive-card", { has: page().locator(".card-path", { hasText: /^\/$/ }) });
    // Before any scan the line says so; once a folder on "/" was scanned it carries that scan's figure.
    await expect
      .poll(() => root.locator(".card-reclaim").textContent())
      .toMatch(/^(可清理空間：掃描後才知道|(實際可釋放約|可清理約) .+（.+）)$/);
    // A heading that does not fit carries the whole text as its title.
    const untitled = await page().evaluate(() =>
      [...document.querySelectorAll(".drive-card .card-letter")]
        .filter((el) => el.scrollWidth > el.clientWidth && el.getAttribute("title") !== el.textContent)
        .map((el) => el.textContent),
    );
    expect(untitled).toEqual([]);
  });

  it("keeps 取消 in the window, shows the admin refusal, and cancels a scan of a typed ~/ path", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    // Slow enough that the first rows of the list are still unread when 取消 is pressed, however long
    // the steps before it take.
    await pageIpc(page(), "set_low_load", { threads: 1, rate: 5 });
    await page().getByRole("textbox", { name: "資料夾路徑" }).fill("~/folder");
    await page().locator("form.path-form button[type=submit]").click();
    await expect.poll(() => state("view"), { timeout: 10000 }).toBe("explore");
    await expect.poll(() => state("root")).toBe(join(home, "folder"));

    const cancel = page().locator(".scan-strip").getByRole("button", { name: "取消" });
    await cancel.waitFor();
    const box = (await cancel.boundingBox())!;
    expect(box.x).toBeGreaterThanOrEqual(0);
    expect(box.x + box.width).toBeLessThanOrEqual(width);
    expect(box.y + box.height).toBeLessThanOrEqual(height);
    await page().screenshot({ path: shotPath(`narrow-strip-${width}.png`) });

    await page().locator(".scan-strip .admin-offer").click();
    await expect.poll(() => state("toast")).toBe("沒有取得系統管理員權限：這台電腦沒有可以詢問權限的程式（pkexec）");
    await host.waitForStderr("[admin]");

    await cancel.click();
    await expect.poll(() => page().locator(".status-bar").textContent(), { timeout: 10000 }).toContain("已停止（只掃了一部分）");
    // Folders the scan never reached no longer say it is reading them.
    const badges = page().locator(".list-body .badge");
    await expect.poll(() => badges.filter({ hasText: "沒有掃完" }).count()).toBeGreaterThan(0);
    await expect.poll(() => badges.filter({ hasText: "掃描中" }).count()).toBe(0);
  });

  it("fits the folder list in its pane with every number and date whole, at normal and large text", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await set({ textSize: "medium" });
    await page().locator(".list-body .list-row:not(.placeholder)").first().waitFor();
    const metric = page().getByRole("radiogroup", { name: "顯示方式" });
    await expect.poll(() => metric.getByRole("radio", { checked: true }).textContent()).toBe("大小");
    await fitsItsPane();
    await set({ textSize: "large" });
    await page().waitForTimeout(200);
    await fitsItsPane();
    await page().screenshot({ path: shotPath(`narrow-list-large-${width}.png`) });
    await set({ textSize: "medium" });
  });
});
