// The home view in a real browser against the real router: first-run introduction, the machine's
// drives, a scan of a fixture folder through to its end, and a refused path.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openBrowser, pageIpc, shotPath, startHost, type Browser, type Host } from "./harness";

let host: Host;
let browser: Browser;
let fixture: string;

const page = () => browser.page;
const state = (key: string) => page().evaluate((k) => (window as any).__dmk.state()[k], key);

function makeFixture(): string {
  const dir = mkdtempSync(join(tmpdir(), "kv-e2e-home-"));
  for (const d of ["照片/2024", "文件", "code/src"]) mkdirSync(join(dir, d), { recursive: true });
  writeFileSync(join(dir, "照片", "2024", "a.jpg"), Buffer.alloc(20000));
  writeFileSync(join(dir, "文件", "報告.txt"), "報告");
  writeFileSync(join(dir, "code", "src", "main.cpp"), "int main() {}\n");
  return dir;
}

// Mount points as the kernel lists them (the fifth field of mountinfo, octal escapes undone).
function kernelMountPoints(): Set<string> {
  const unescape = (s: string) => s.replace(/\\([0-7]{3})/g, (_m, o) => String.fromCharCode(parseInt(o, 8)));
  const lines = readFileSync("/proc/self/mountinfo", "utf8").split("\n").filter(Boolean);
  return new Set(lines.map((l) => unescape(l.split(" ")[4])));
}

const ipc = (name: string, args: unknown = {}): Promise<any> => pageIpc(page(), name, args);

// Until the scan commands are in the router, the tests that scan are skipped.
async function scanMissing(): Promise<string | null> {
  const r = await ipc("start_scan", {});
  return !r.ok && r.text.includes("not available") ? "start_scan is not in the router yet" : null;
}

beforeAll(async () => {
  fixture = makeFixture();
  host = await startHost();
  browser = await openBrowser();
  await browser.page.goto(host.url);
  await browser.page.locator(".topbar").waitFor();
}, 40000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  if (fixture) rmSync(fixture, { recursive: true, force: true });
}, 20000);

describe("home view", () => {
  it("shows the introduction on first start, and 略過 keeps it away", async () => {
    const dialog = page().getByRole("dialog", { name: "1. 選一顆磁碟，按「掃描」" });
    await dialog.waitFor();
    await expect.poll(() => page().evaluate(() => document.activeElement?.textContent)).toBe("下一步");
    // No Escape close.
    await page().keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(1);
    await page().getByRole("button", { name: "下一步" }).click();
    await page().getByRole("dialog", { name: "2. 看看空間都去哪了" }).waitFor();
    await page().getByRole("button", { name: "略過" }).click();
    await page().getByRole("dialog").waitFor({ state: "detached" });
    expect(await page().evaluate(() => localStorage.getItem("dmk.onboarded"))).toBe("1");
    await expect.poll(() => state("onboarding")).toBe(false);

    await page().reload();
    await page().locator(".drive-card").first().waitFor();
    await expect.poll(() => page().getByRole("dialog").count()).toBe(0);
  });

  it("shows a card for each mount point of the machine", async () => {
    const reply = await ipc("drive_roots");
    expect(reply.ok, reply.text).toBe(true);
    const drives: { root: string }[] = JSON.parse(reply.text);
    const mounts = kernelMountPoints();
    expect(drives.some((d) => d.root === "/")).toBe(true);
    for (const d of drives) expect(mounts.has(d.root), d.root).toBe(true);

    await expect.poll(() => page().locator(".home-summary").textContent()).toContain(`${drives.length} 個磁碟`);
    const fold = page().locator(".minor-toggle button");
    if ((await fold.count()) > 0) await fold.click();
    await expect.poll(() => page().locator(".drive-card").count()).toBe(drives.length);
    const letters = await page().locator(".drive-card .card-path").allTextContents();
    expect(letters.sort()).toEqual(drives.map((d) => d.root).sort());
    // Every local card gets its capacity.
    await expect.poll(() => page().locator(".drive-card.loading").count(), { timeout: 10000 }).toBe(0);
    const root = page().locator(".drive-card", { has: page().locator(".card-path", { hasText: /^\/$/ }) });
    await expect.poll(() => root.locator(".card-free").textContent()).toMatch(/可用.*%.*已用 .* \/ 共 /);
    await expect.poll(() => root.getByRole("meter").getAttribute("aria-valuenow")).toMatch(/^\d+$/);

    await page().mouse.move(1, 1);
    await page().screenshot({ path: shotPath("home.png") });
  });

  it("shows the back end's message in red when the path is a file", async (ctx) => {
    const missing = await scanMissing();
    if (missing) ctx.skip(missing);
    const file = join(fixture, "文件", "報告.txt");
    await page().getByRole("textbox", { name: "資料夾路徑" }).fill(file);
    await page().locator("form.path-form button[type=submit]").click();
    const alert = page().locator(".home-body").getByRole("alert");
    await expect.poll(() => alert.textContent()).toBe(`「${file}」是檔案，不是資料夾。請選擇資料夾。`);
    const color = await alert.evaluate((el) => getComputedStyle(el).color);
    expect(color).toBe("rgb(208, 59, 59)");
    await expect.poll(() => state("view")).toBe("home");
    await expect.poll(() => state("connecting")).toBeNull();
  });

  it("scans a typed folder through to the status 掃描完成", async (ctx) => {
    const missing = await scanMissing();
    if (missing) ctx.skip(missing);
    await page().getByRole("textbox", { name: "資料夾路徑" }).fill(fixture);
    await page().locator("form.path-form button[type=submit]").click();
    await expect.poll(() => state("view"), { timeout: 10000 }).toBe("explore");
    await expect.poll(() => state("root")).toBe(fixture);
    const status = page().locator(".status-bar");
    await expect.poll(() => status.textContent(), { timeout: 15000 }).toContain("掃描完成");
    await expect.poll(() => page().locator(".scan-strip").count()).toBe(0);
    // The root node's totals: three files.
    await expect.poll(() => status.textContent()).toContain("3 個檔案");
    await expect.poll(() => status.textContent()).toContain(" 剩餘 ");
    await expect.poll(() => state("error")).toBeNull();
    await page().screenshot({ path: shotPath("explore-done.png") });

    // The home view offers the way back to the loaded scan.
    await page().getByTitle("回到磁碟總覽").click();
    await page().getByRole("button", { name: `回到 ${fixture}` }).click();
    await expect.poll(() => state("view")).toBe("explore");
  });
});
