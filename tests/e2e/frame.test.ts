// The page frame in a real browser against the real router: text size, toasts, the shortcuts dialog,
// theme persistence and console forwarding into the host's log.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openBrowser, shotPath, startHost, type Browser, type Host } from "./harness";

let host: Host;
let browser: Browser;

beforeAll(async () => {
  host = await startHost();
  browser = await openBrowser();
  // The first-run introduction would cover the frame under test.
  await browser.context.addInitScript(() => localStorage.setItem("dmk.onboarded", "1"));
  await browser.page.goto(host.url);
  await browser.page.locator(".topbar").waitFor();
}, 40000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
}, 20000);

const page = () => browser.page;
const attr = (name: string) => page().evaluate((n) => document.documentElement.getAttribute(n), name);
const stored = (key: string) => page().evaluate((k) => localStorage.getItem(k), key);
const toast = () => page().locator(".toast");
const clearToast = () => page().evaluate(() => (window as any).__dmk.set({ toast: null, toastAction: null }));

describe("page frame", () => {
  it("writes its start-up lines to the host's log", async () => {
    await host.waitForStderr("[webview:log] [startup] js start (page +");
    await host.waitForStderr("[webview:log] [startup] first render (page +");
  });

  it("steps the text size with Ctrl and shows the level in a toast", async () => {
    expect(await attr("data-text-size")).toBe("medium");
    await page().keyboard.press("Control+Minus");
    await expect.poll(() => toast().textContent()).toBe("字級：小");
    expect(await attr("data-text-size")).toBe("small");
    expect(await stored("dmk.textSize")).toBe("small");

    await page().keyboard.press("Control+0");
    await expect.poll(() => toast().textContent()).toBe("字級：中");
    await page().keyboard.press("Control+Equal");
    await expect.poll(() => toast().textContent()).toBe("字級：大");
    expect(await attr("data-text-size")).toBe("large");

    // Already at the largest level: nothing changes and no toast appears.
    await clearToast();
    await page().keyboard.press("Control+Equal");
    await page().waitForTimeout(200);
    await expect.poll(() => toast().count()).toBe(0);
    expect(await attr("data-text-size")).toBe("large");

    await page().keyboard.press("Control+0");
    await expect.poll(() => attr("data-text-size")).toBe("medium");
  });

  it("opens the shortcuts dialog on F1 and closes it with Escape", async () => {
    await page().keyboard.press("F1");
    const dialog = page().getByRole("dialog", { name: "鍵盤快捷鍵" });
    await dialog.waitFor();
    await expect.poll(() => dialog.locator("kbd").count()).toBe(12);
    await expect.poll(() => page().evaluate(() => document.activeElement?.textContent)).toBe("知道了");
    await page().keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(await page().evaluate(() => (window as any).__dmk.state().dialog)).toBeNull();
  });

  it("keeps a chosen theme across a reload and shows both themes", async () => {
    const button = page().locator("button[title^='主題：']");
    await expect.poll(() => button.textContent()).toBe("跟隨系統");
    await button.click();
    await expect.poll(() => attr("data-theme")).toBe("light");
    expect(await stored("dmk.theme")).toBe("light");
    await clearToast();
    await page().mouse.move(640, 400);
    await page().screenshot({ path: shotPath("frame-light.png") });

    await button.click();
    await expect.poll(() => attr("data-theme")).toBe("dark");
    expect(await stored("dmk.theme")).toBe("dark");

    await page().reload();
    await page().locator(".topbar").waitFor();
    await expect.poll(() => attr("data-theme")).toBe("dark");
    await expect.poll(() => button.textContent()).toBe("深色");
    await expect.poll(() => button.getAttribute("title")).toBe("主題：深色（點擊切換為跟隨系統）");
    const background = await page().evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(background).toBe("rgb(13, 13, 13)");
    await page().screenshot({ path: shotPath("frame-dark.png") });

    await page().keyboard.press("F1");
    await page().getByRole("dialog").waitFor();
    await page().screenshot({ path: shotPath("frame-dark-shortcuts.png") });
    await page().keyboard.press("Escape");
  });

  it("forwards a console warning to the host's log", async () => {
    const marker = `e2e warning ${Date.now()}`;
    await page().evaluate((m) => console.warn(m, { n: 1 }), marker);
    await host.waitForStderr(`[webview:warn] ${marker} {"n":1}`);
  });

  it("routes window events to the loaded scan only", async () => {
    const tick = () => page().evaluate(() => (window as any).__dmk.state().tick);
    await page().evaluate(() => (window as any).__dmk.set({ scanId: 7 }));
    const before = await tick();
    await page().evaluate(() => window.__dmkEmit!("scan-progress", { scanId: 8, tick: 1, done: false }));
    expect(await tick()).toBe(before);
    await page().evaluate(() => window.__dmkEmit!("scan-progress", { scanId: 7, tick: 1, done: false }));
    expect(await tick()).toBe(before + 1);
    expect(await page().evaluate(() => (window as any).__dmk.state().progress.scanId)).toBe(7);
    await page().evaluate(() => (window as any).__dmk.set({ scanId: null, progress: null }));
  });

  it("asks before adding empty folders, with the safe button focused and Enter closing", async () => {
    await page().evaluate(() =>
      (window as any).__dmk.set({ dialog: { kind: "confirm-empty", ids: [1, 2], count: 1234 } }),
    );
    const dialog = page().getByRole("dialog", { name: "要把 1,234 個空資料夾都加入清理籃嗎？" });
    await dialog.waitFor();
    await expect.poll(() => page().evaluate(() => document.activeElement?.textContent)).toBe("先不要");
    await page().keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });

    // A press on the backdrop closes; a press inside the box does not.
    await page().evaluate(() => (window as any).__dmk.set({ dialog: { kind: "help" } }));
    await page().locator(".modal-title").click();
    await expect.poll(() => page().getByRole("dialog").count()).toBe(1);
    await page().mouse.click(5, 795);
    await page().getByRole("dialog").waitFor({ state: "detached" });
  });

  it("receives scan progress of the loaded scan through the host's event stream", async (ctx) => {
    const folder = mkdtempSync(join(tmpdir(), "kv-e2e-scan-"));
    try {
      for (const d of ["a", "b/c"]) mkdirSync(join(folder, d), { recursive: true });
      writeFileSync(join(folder, "a", "one.txt"), "one");
      writeFileSync(join(folder, "b", "c", "two.bin"), Buffer.alloc(4096));
      // The host's first scan gets id 1; the page only follows the scan it has loaded.
      await page().evaluate(() => (window as any).__dmk.set({ scanId: 1, progress: null }));
      const reply = await page().evaluate(async (path) => {
        const token = new URLSearchParams(location.search).get("token")!;
        const res = await fetch("/ipc/start_scan", {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Token": token },
          body: JSON.stringify({ path }),
        });
        return { ok: res.ok, text: await res.text() };
      }, folder);
      if (!reply.ok && reply.text.includes("not available")) ctx.skip("start_scan is not in the router yet");
      expect(reply.ok, reply.text).toBe(true);
      expect(JSON.parse(reply.text).scanId).toBe(1);
      await expect
        .poll(() => page().evaluate(() => (window as any).__dmk.state().progress?.done ?? false), { timeout: 10000 })
        .toBe(true);
      expect(await page().evaluate(() => (window as any).__dmk.state().tick)).toBeGreaterThan(0);
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
