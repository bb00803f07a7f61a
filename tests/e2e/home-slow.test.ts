// Paced scans as the browser shows them: the strip of a typed folder until the scan is complete, and
// for a whole volume (a small tmpfs mounted for the test) the low-load note, a measured progress bar,
// the remaining-time estimate.
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openBrowser, shotPath, startHost, type Browser, type Host } from "./harness";

let host: Host | undefined;
let browser: Browser | undefined;
let base = "";
let volume = "";
let mounted = false;
let refused = "";
let folder = "";

const FOLDERS = 400;

beforeAll(async () => {
  base = mkdtempSync(join(tmpdir(), "kv-e2e-slow-"));
  folder = join(base, "folder");
  for (let i = 0; i < 30; i++) mkdirSync(join(folder, `f${i}`, "sub"), { recursive: true });
  writeFileSync(join(folder, "f0", "a.txt"), "a");
  volume = join(base, "vol");
  mkdirSync(volume);
  const m = spawnSync("mount", ["-t", "tmpfs", "-o", "size=64m", "tmpfs", volume], { encoding: "utf8" });
  if (m.status !== 0) refused = `tmpfs mount refused: ${m.stderr || m.error}`;
  mounted = m.status === 0;
  for (let i = 0; mounted && i < FOLDERS; i++) {
    const d = join(volume, `資料夾${String(i).padStart(3, "0")}`);
    mkdirSync(d);
    writeFileSync(join(d, "data.bin"), Buffer.alloc(16384, i));
  }
  // Every scan counts as one of a network share, so it is paced by the low-load settings.
  host = await startHost(["--simulate-network"]);
  browser = await openBrowser();
  await browser.context.addInitScript(() => localStorage.setItem("dmk.onboarded", "1"));
  await browser.page.goto(host.url);
  await browser.page.locator(".drive-card").first().waitFor();
}, 40000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  if (mounted) spawnSync("umount", ["-l", volume]);
  if (base) rmSync(base, { recursive: true, force: true });
}, 20000);

async function scanMissing(): Promise<boolean> {
  const probe = await browser!.page.evaluate(async () => {
    const token = new URLSearchParams(location.search).get("token")!;
    const res = await fetch("/ipc/start_scan", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Token": token },
      body: "{}",
    });
    return { ok: res.ok, text: await res.text() };
  });
  return !probe.ok && probe.text.includes("not available");
}

// One thread and 20 folders a second.
async function slowDown() {
  await browser!.page.evaluate(async () => {
    const token = new URLSearchParams(location.search).get("token")!;
    await fetch("/ipc/set_low_load", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Token": token },
      body: JSON.stringify({ threads: 1, rate: 20 }),
    });
  });
}

describe("slow scan", () => {
  it("shows the strip for a typed folder until the status says 掃描完成", async (ctx) => {
    if (await scanMissing()) ctx.skip("start_scan is not in the router yet");
    const page = browser!.page;
    await slowDown();
    await page.getByRole("textbox", { name: "資料夾路徑" }).fill(folder);
    await page.locator("form.path-form button[type=submit]").click();
    const strip = page.locator(".scan-strip");
    await expect.poll(() => strip.textContent(), { timeout: 10000 }).toContain("掃描中");
    await expect.poll(() => strip.textContent()).toMatch(/資料夾 \d+/);
    const status = page.locator(".status-bar");
    await expect.poll(() => status.textContent(), { timeout: 20000 }).toContain("掃描完成");
    await expect.poll(() => strip.count()).toBe(0);
    await expect.poll(() => status.textContent()).toContain("1 個檔案");
    await page.getByTitle("回到磁碟總覽").click();
  }, 40000);

  it("shows the low-load note, the progress and the remaining time of a whole-volume scan", async (ctx) => {
    if (!mounted) ctx.skip(refused);
    const page = browser!.page;
    if (await scanMissing()) ctx.skip("start_scan is not in the router yet");
    await slowDown();
    await page.getByRole("textbox", { name: "資料夾路徑" }).fill(volume);
    await page.locator("form.path-form button[type=submit]").click();

    const strip = page.locator(".scan-strip");
    await expect.poll(() => strip.textContent(), { timeout: 10000 }).toContain("低負載模式（對共用磁碟比較友善）");
    const bar = strip.getByRole("progressbar", { name: "掃描進度" });
    await bar.waitFor({ timeout: 10000 });
    await expect.poll(() => strip.textContent()).toContain("估計中…");
    // Warm-up and the first span take 15 s of work.
    await expect.poll(() => strip.textContent(), { timeout: 25000, interval: 500 }).toMatch(/大約還要/);
    const pct = Number(await bar.getAttribute("aria-valuenow"));
    expect(pct).toBeGreaterThan(0);
    expect(pct).toBeLessThan(100);
    await page.screenshot({ path: shotPath("home-slow-strip.png") });

    const status = page.locator(".status-bar");
    await expect.poll(() => status.textContent(), { timeout: 20000 }).toContain("掃描完成");
    await expect.poll(() => strip.count()).toBe(0);
  }, 60000);
});
