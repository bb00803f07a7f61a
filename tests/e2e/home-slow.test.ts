// A paced scan of a whole volume as the browser shows it: low-load note, a measured progress bar, the
// remaining-time estimate, and cancelling. The volume is a small tmpfs mounted for the test.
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

const FOLDERS = 400;

beforeAll(async () => {
  base = mkdtempSync(join(tmpdir(), "kv-e2e-slow-"));
  volume = join(base, "vol");
  mkdirSync(volume);
  const m = spawnSync("mount", ["-t", "tmpfs", "-o", "size=64m", "tmpfs", volume], { encoding: "utf8" });
  if (m.status !== 0) {
    refused = `tmpfs mount refused: ${m.stderr || m.error}`;
    return;
  }
  mounted = true;
  for (let i = 0; i < FOLDERS; i++) {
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

describe("slow scan", () => {
  it("shows the low-load note, the progress and the remaining time, and stops on 取消", async (ctx) => {
    if (!mounted) ctx.skip(refused);
    const page = browser!.page;
    const probe = await page.evaluate(async () => {
      const token = new URLSearchParams(location.search).get("token")!;
      const res = await fetch("/ipc/start_scan", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Token": token },
        body: "{}",
      });
      return { ok: res.ok, text: await res.text() };
    });
    if (!probe.ok && probe.text.includes("not available")) ctx.skip("start_scan is not in the router yet");
    // One thread and 20 folders a second: the walk takes about 20 s.
    await page.evaluate(async () => {
      const token = new URLSearchParams(location.search).get("token")!;
      await fetch("/ipc/set_low_load", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Token": token },
        body: JSON.stringify({ threads: 1, rate: 20 }),
      });
    });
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

    await strip.getByRole("button", { name: "取消" }).click();
    await expect
      .poll(() => page.locator(".status-bar").textContent(), { timeout: 10000 })
      .toContain("已停止（只掃了一部分）");
    expect(await strip.count()).toBe(0);
  }, 60000);
});
