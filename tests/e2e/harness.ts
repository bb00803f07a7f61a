// Browser-test harness: starts korvelund-test-host on loopback with a private data folder, and
// Debian's chromium through playwright-core with a fresh profile that can reach nothing else.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";

export interface Host {
  url: string;
  dataDir: string;
  stderr(): string;
  waitForStderr(needle: string, timeoutMs?: number): Promise<void>;
  // Ends the host at once with the signal (a crash, for tests of what is left on disk).
  kill(signal: NodeJS.Signals): Promise<void>;
  stop(): Promise<void>;
}

function privateDir(prefix: string): string {
  return mkdtempSync(join(tmpdir(), prefix));
}

// `switches` are program switches passed through to the host (for example "--simulate-network"); `env`
// adds variables (test hooks such as KORVELUND_TEST_ELEVATED) to the host's environment.
export async function startHost(switches: string[] = [], env: Record<string, string> = {}): Promise<Host> {
  const bin = process.env.KV_TEST_HOST;
  if (!bin) throw new Error("KV_TEST_HOST is not set (run through ctest)");
  const dataDir = privateDir("kv-e2e-data-");
  const child: ChildProcess = spawn(bin, ["--data-dir", dataDir, ...switches], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, ...env, KORVELUND_TEST_HOOKS: "1" },
  });
  let out = "";
  let err = "";
  child.stderr!.setEncoding("utf8").on("data", (d: string) => (err += d));
  const url = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`test host printed no address:\n${out}\n${err}`)), 15000);
    child.stdout!.setEncoding("utf8").on("data", (d: string) => {
      out += d;
      const m = /http:\/\/127\.0\.0\.1:\d+\/\S*/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[0]);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`test host ended with ${code}:\n${err}`));
    });
  });
  return {
    url,
    dataDir,
    stderr: () => err,
    async waitForStderr(needle, timeoutMs = 5000) {
      const end = Date.now() + timeoutMs;
      while (!err.includes(needle)) {
        if (Date.now() > end) throw new Error(`"${needle}" not on the host's stderr:\n${err}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    async kill(signal) {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const gone = new Promise((r) => child.once("exit", r));
      child.kill(signal);
      await gone;
    },
    async stop() {
      if (child.exitCode === null) {
        const gone = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await Promise.race([gone, new Promise((r) => setTimeout(r, 3000))]);
        if (child.exitCode === null) child.kill("SIGKILL");
      }
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

export interface Browser {
  context: BrowserContext;
  page: Page;
  close(): Promise<void>;
}

export async function openBrowser(): Promise<Browser> {
  const profile = privateDir("kv-e2e-profile-");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1280, height: 800 },
    locale: "zh-TW",
    colorScheme: "light",
    timeout: 20000,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // Loopback only: every other host name fails to resolve.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    ],
  });
  context.setDefaultTimeout(5000);
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    context,
    page,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Screenshots for people to look at, kept in the build folder.
export function shotPath(name: string): string {
  const dir = join(process.env.KV_BUILD_DIR ?? tmpdir(), "e2e-screenshots");
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
}

// Calls a command from inside the page, the way the page itself does (same origin, token header).
export function pageIpc(page: Page, name: string, args: unknown = {}): Promise<{ ok: boolean; text: string }> {
  return page.evaluate(
    async ({ name, args }) => {
      const token = new URLSearchParams(location.search).get("token")!;
      const res = await fetch(`/ipc/${name}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Token": token },
        body: JSON.stringify(args),
      });
      return { ok: res.ok, text: await res.text() };
    },
    { name, args },
  );
}

// Scans `folder` through the page's own command call and opens the explore view on its root once the
// scan is done. Answers why the test must be skipped, or "" when the view is ready. A later scan of the
// same host passes the id the back end gives it (ids count up from 1).
export async function scanIntoExplore(page: Page, folder: string, timeoutMs = 30000, scanId = 1): Promise<string> {
  await page.evaluate((id) => (window as any).__dmk.set({ scanId: id, progress: null }), scanId);
  const reply = await pageIpc(page, "start_scan", { path: folder });
  if (!reply.ok && reply.text.includes("not available")) return "start_scan is not in the router yet";
  if (!reply.ok) throw new Error(`start_scan failed: ${reply.text}`);
  await page.waitForFunction(() => (window as any).__dmk.state().progress?.done === true, null, { timeout: timeoutMs });
  await page.evaluate((root) => {
    const d = (window as any).__dmk;
    d.set({ view: "explore", tab: "map", root, current: 0, history: [0], histIndex: 0, tick: d.state().tick + 1 });
  }, folder);
  await page.locator(".folder-list").waitFor({ timeout: 10000 });
  return "";
}

export interface Scanned {
  host: Host;
  browser: Browser;
  skipped: string;  // why the tests must skip, or ""
}

// A test host and browser on the home view, past the onboarding.
export async function openHost(switches: string[] = [], env: Record<string, string> = {}): Promise<{ host: Host; browser: Browser }> {
  const host = await startHost(switches, env);
  const browser = await openBrowser();
  await browser.context.addInitScript(() => localStorage.setItem("dmk.onboarded", "1"));
  await browser.page.goto(host.url);
  await browser.page.locator(".topbar").waitFor();
  return { host, browser };
}

// A test host and browser on the explore view of a finished scan of `folder`, past the onboarding.
export async function openScanned(folder: string, switches: string[] = [], env: Record<string, string> = {}): Promise<Scanned> {
  const { host, browser } = await openHost(switches, env);
  return { host, browser, skipped: await scanIntoExplore(browser.page, folder) };
}

export async function closeScanned(s: Scanned | undefined, folder: string): Promise<void> {
  await s?.browser.close();
  await s?.host.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
}
