// The settings, about, update and exclusion dialogs as a new user meets them, against the test host,
// a loopback update server whose files are signed here with the build's test key, and a scanned
// fixture with an excluded folder.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { openBrowser, pageIpc, scanIntoExplore, shotPath, startHost, type Browser, type Host } from "./harness";

let host: Host;
let browser: Browser;
let server: Server;
let work: string;
let base = "";
let noSigning = "";
// What the server hands out under /setup, and whether it says how long it is.
let served = Buffer.from("");
let sized = true;
let notes: string | null = "修正了一些問題\n新的掃描速度設定";

const page = () => browser.page;
const state = (key: string) => page().evaluate((k) => (window as any).__dmk.state()[k], key);
const set = (patch: Record<string, unknown>) => page().evaluate((p) => (window as any).__dmk.set(p), patch);
const ipc = (name: string, args: unknown = {}) => pageIpc(page(), name, args);
const dialog = (name: string) => page().getByRole("dialog", { name });
const keyFile = () => join(process.env.KV_BUILD_DIR ?? "", "update-test-key", "test.key");

function sign(content: string, comment: string): string {
  const file = join(work, "signed");
  writeFileSync(file, content);
  execFileSync("minisign", ["-S", "-s", keyFile(), "-m", file, "-x", `${file}.sig`, "-t", comment], { stdio: "ignore" });
  return readFileSync(`${file}.sig`).toString("base64");
}

let signature = "";
const platform = () => `linux-${execFileSync("uname", ["-m"], { encoding: "utf8" }).trim().toLowerCase()}`;

function manifest(): string {
  const m: Record<string, unknown> = { version: "1.2.0", platforms: { [platform()]: { url: `${base}/setup`, signature } } };
  if (notes !== null) m.notes = notes;
  return JSON.stringify(m);
}

async function openSettings() {
  await page().getByRole("button", { name: "設定" }).first().click();
  await dialog("設定").waitFor();
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "kv-e2e-settings-"));
  if (!existsSync(keyFile())) noSigning = "no update test key in the build folder";
  try {
    execFileSync("minisign", ["-v"], { stdio: "ignore" });
  } catch {
    noSigning = "minisign is not installed";
  }
  server = createServer((req, res) => {
    if (req.url === "/m.json") {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(manifest());
      return;
    }
    if (req.url === "/setup") {
      res.writeHead(200, sized ? { "content-length": String(served.length) } : {});
      if (req.method === "HEAD") return res.end();
      // Half now, the rest after a pause, so the page shows a download in progress.
      const half = served.length >> 1;
      res.write(served.subarray(0, half));
      setTimeout(() => res.end(served.subarray(half)), 1500);
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
  mkdirSync(join(work, "tmp"));
  host = await startHost([], { TMPDIR: join(work, "tmp") });
  browser = await openBrowser();
  await browser.context.addInitScript(() => localStorage.setItem("dmk.onboarded", "1"));
  await page().goto(host.url);
  await page().locator(".topbar").waitFor();
}, 40000);

// A test that failed half-way must not leave its dialog over the next one.
beforeEach(async () => {
  if (browser) await set({ dialog: null, toast: null });
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  await new Promise((r) => server?.close(r));
  if (work) rmSync(work, { recursive: true, force: true });
}, 20000);

describe("settings dialog", () => {
  it("lists its rows in order, without update rows when no source is set", async () => {
    await openSettings();
    const names = await dialog("設定").locator(".setting-name, .ai-row > h3").allTextContents();
    expect(names).toEqual([
      "使用模式",
      "外觀",
      "字級",
      "不要掃描這些",
      "掃描網路上的共用磁碟時",
      "AI 補充說明（選用）",
      "操作紀錄",
      "我的標記",
      "使用說明",
      "關於科維倫德",
    ]);
    await expect.poll(() => dialog("設定").getByRole("region", { name: "關於科維倫德" }).textContent()).toMatch(/版本 \d+\.\d+\.\d+、/);
    expect(await page().evaluate(() => document.activeElement?.textContent)).toBe("完成");
    await page().screenshot({ path: shotPath("settings-dialog.png") });

    // The segmented choices are radio groups that set the mode, theme and text size.
    await dialog("設定").getByRole("radiogroup", { name: "使用模式" }).getByRole("radio", { name: "進階" }).click();
    await expect.poll(() => state("mode")).toBe("advanced");
    await expect.poll(() => dialog("設定").getByRole("radio", { name: "進階" }).getAttribute("aria-checked")).toBe("true");
    await dialog("設定").getByRole("radio", { name: "深色" }).click();
    await expect.poll(() => state("themePref")).toBe("dark");
    await dialog("設定").getByRole("radio", { name: "跟隨系統" }).click();
    await dialog("設定").getByRole("radio", { name: "簡易" }).click();
    await page().keyboard.press("Escape");
    await expect.poll(() => dialog("設定").count()).toBe(0);
  });

  it("marks the low-load preset of the current rate, none for another rate, and sets a chosen one", async () => {
    const presets = () => page().getByRole("radiogroup", { name: "共用磁碟的掃描速度" }).getByRole("radio");
    const checked = async () =>
      (await presets().evaluateAll((els) => els.filter((e) => e.getAttribute("aria-checked") === "true").map((e) => e.textContent))) as string[];
    await openSettings();
    await expect.poll(checked).toEqual(["輕（每秒 200 個，預設）"]);
    await page().keyboard.press("Escape");

    expect((await ipc("set_low_load", { threads: 3, rate: 300 })).ok).toBe(true);
    await openSettings();
    await expect.poll(() => presets().count()).toBe(3);
    await page().waitForTimeout(300);
    expect(await checked()).toEqual([]);
    await presets().nth(2).click();
    await expect.poll(checked).toEqual(["一般（每秒 1000 個）"]);
    expect(JSON.parse((await ipc("low_load_settings")).text)).toMatchObject({ threads: 4, rate: 1000 });
    await page().keyboard.press("Escape");
  });

  it("reopens the introduction and the shortcut list", async () => {
    await openSettings();
    await page().getByRole("button", { name: "鍵盤快捷鍵" }).click();
    await dialog("鍵盤快捷鍵").waitFor();
    await page().keyboard.press("Escape");
    await openSettings();
    await page().getByRole("button", { name: "重新顯示介紹" }).click();
    await expect.poll(() => state("onboarding")).toBe(true);
    await expect.poll(() => state("dialog")).toBeNull();
    await set({ onboarding: false });
  });
});

describe("about dialog", () => {
  it("lists 12 packages, then all of them, page packages first", async () => {
    await openSettings();
    await page().getByRole("button", { name: "關於…" }).click();
    const about = dialog("關於");
    await expect.poll(() => about.textContent()).toMatch(/版本 \d+\.\d+\.\d+・建置日期 \S+/);
    const dataDir = await about.locator(".about-path").textContent();
    expect(dataDir).toBe(host.dataDir);
    const rows = () => about.getByRole("table", { name: "第三方授權清單" }).locator("tbody tr");
    await expect.poll(() => rows().count()).toBe(12);
    const summary = (await about.locator("p.muted").filter({ hasText: "共 " }).textContent()) ?? "";
    const m = /^共 (\d+) 個（程式本體 (\d+) 個、畫面 (\d+) 個），建置時自動產生：( \S+ \d+ 個、){3} \S+ \d+ 個…$/.exec(summary);
    expect(m, summary).not.toBeNull();
    const n = Number(m![1]);
    expect(Number(m![2]) + Number(m![3])).toBe(n);
    await expect.poll(() => rows().first().textContent()).toContain("react 畫面");
    await page().screenshot({ path: shotPath("about-dialog.png") });

    await about.getByRole("button", { name: `顯示全部 ${n} 個` }).click();
    await expect.poll(() => rows().count()).toBe(n);
    await expect.poll(() => about.getByRole("button", { name: /^顯示全部/ }).count()).toBe(0);
    const all = (await rows().allTextContents()).join("\n");
    expect(all).toMatch(/libc6 程式本體/);
    expect(all).toMatch(/libsodium\S* 程式本體/);
    await page().keyboard.press("Enter");
    await expect.poll(() => about.count()).toBe(0);
  });
});

describe("update bar and dialog", () => {
  it("offers the version 3 s after start, and 稍後 hides the bar", async ({ skip }) => {
    if (noSigning) skip(noSigning);
    served = Buffer.from("#!/bin/sh\necho new\n");
    signature = sign(served.toString(), "version:1.2.0");
    writeFileSync(join(host.dataDir, "update.json"), JSON.stringify({ source: `${base}/m.json`, enabled: true }));
    await page().reload();
    const bar = page().locator(".update-bar");
    await bar.waitFor({ timeout: 8000 });
    await expect.poll(() => bar.getAttribute("role")).toBe("status");
    await expect.poll(() => bar.textContent()).toBe("有新版本 1.2.0 ・ 看看更新了什麼 ・ 稍後 ・ 現在更新");
    await page().screenshot({ path: shotPath("update-bar.png") });
    await bar.getByRole("button", { name: "稍後" }).click();
    await expect.poll(() => bar.count()).toBe(0);
    await expect.poll(() => state("updateOffer")).toBeNull();
  });

  it("shows the notes, the download with its total, and a tampered file's refusal", async ({ skip }) => {
    if (noSigning) skip(noSigning);
    // Signed as one file, served as another.
    served = Buffer.from("#!/bin/sh\necho evil\n".repeat(4000));
    expect((await ipc("update_check")).ok).toBe(true);
    await set({ updateOffer: JSON.parse((await ipc("update_check")).text) });
    await page().locator(".update-bar").getByRole("button", { name: "看看更新了什麼" }).click();
    const d = dialog("更新到 1.2.0");
    await expect.poll(() => d.locator("pre.update-notes").textContent()).toBe(notes);
    expect(await page().evaluate(() => document.activeElement?.textContent)).toBe("稍後");
    await d.getByRole("button", { name: "現在更新" }).click();
    const busy = d.getByRole("button", { name: "下載並確認中…" });
    expect(await busy.isDisabled()).toBe(true);
    const progress = d.getByRole("progressbar", { name: "更新下載進度" });
    await expect.poll(async () => Number(await progress.getAttribute("aria-valuenow")), { timeout: 4000 }).toBeGreaterThan(0);
    await expect.poll(() => d.locator(".update-progress-text").textContent()).toMatch(/^已下載 .+ \/ .+/);
    await page().screenshot({ path: shotPath("update-download.png") });

    const failed = dialog("沒有安裝更新");
    await failed.waitFor({ timeout: 8000 });
    expect(await failed.getByRole("alert").textContent()).toBe(
      "更新檔的簽章不符，這個檔案可能被改過或不是官方發布的，已經刪除、不會安裝。目前的版本照常使用。",
    );
    expect(await page().evaluate(() => document.activeElement?.textContent)).toBe("知道了");
    await page().screenshot({ path: shotPath("update-refused.png") });
    await page().keyboard.press("Escape");
    await expect.poll(() => failed.count()).toBe(0);
    await expect.poll(() => state("updateOffer")).toBeNull();
  });

  it("without a length shows the bytes alone; without notes says so", async ({ skip }) => {
    if (noSigning) skip(noSigning);
    sized = false;
    notes = null;
    await set({ updateOffer: JSON.parse((await ipc("update_check")).text) });
    await page().locator(".update-bar").getByRole("button", { name: "現在更新" }).click();
    const d = dialog("更新到 1.2.0");
    await expect.poll(() => d.locator("p.muted").textContent()).toBe("這一版沒有附上說明。");
    await d.getByRole("button", { name: "現在更新" }).click();
    await expect.poll(() => d.locator(".update-progress-text").textContent(), { timeout: 4000 }).toMatch(/^已下載 [^/]+$/);
    await expect.poll(() => d.getByRole("progressbar").getAttribute("aria-valuenow")).toBeNull();
    await dialog("沒有安裝更新").waitFor({ timeout: 8000 });
    await dialog("沒有安裝更新").getByRole("button", { name: "知道了" }).click();
    sized = true;
  });

  it("shows the automatic check row with a source, and turning it off hides the bar", async ({ skip }) => {
    if (noSigning) skip(noSigning);
    await set({ updateOffer: { version: "1.2.0" } });
    await openSettings();
    const group = dialog("設定").getByRole("radiogroup", { name: "自動檢查更新" });
    await expect.poll(() => group.getByRole("radio", { name: "開啟" }).getAttribute("aria-checked")).toBe("true");
    await group.getByRole("radio", { name: "關閉" }).click();
    await expect.poll(() => group.getByRole("radio", { name: "關閉" }).getAttribute("aria-checked")).toBe("true");
    await expect.poll(() => state("updateOffer")).toBeNull();
    expect(JSON.parse(readFileSync(join(host.dataDir, "update.json"), "utf8")).enabled).toBe(false);
    await page().keyboard.press("Escape");
  });
});

describe("exclusions", () => {
  const exclude = () => dialog("不要掃描這些");
  const chips = () => exclude().getByRole("group", { name: "常見項目" }).getByRole("button");
  const entries = () => exclude().locator(".exclude-list li .exclude-text");
  const openExclude = async () => {
    await openSettings();
    await dialog("設定").getByRole("region", { name: "不要掃描這些" }).getByRole("button", { name: "設定…" }).click();
    await exclude().waitFor();
  };
  const rules = async () => JSON.parse((await ipc("exclude_rules")).text).rules;

  it("presses the node_modules chip for a name in another case, and pressing takes it away", async () => {
    expect((await ipc("set_exclude_rules", { rules: { names: ["Node_Modules"], paths: [], globs: [] } })).ok).toBe(true);
    await openSettings();
    await expect.poll(() => dialog("設定").getByRole("region", { name: "不要掃描這些" }).textContent()).toContain("目前 1 項。");
    await page().keyboard.press("Escape");
    await openExclude();
    const chip = chips().filter({ hasText: "node_modules" });
    await expect.poll(() => chip.textContent()).toBe("✓ node_modules（JavaScript 套件）");
    await expect.poll(() => chip.getAttribute("aria-pressed")).toBe("true");
    expect(await entries().allTextContents()).toEqual(["名稱是「Node_Modules」的資料夾（任何位置）"]);
    await chip.click();
    await expect.poll(() => exclude().locator(".exclude-empty").textContent()).toBe("目前沒有排除任何資料夾。");
    await expect.poll(() => chip.textContent()).toBe("+ node_modules（JavaScript 套件）");
    await expect.poll(async () => (await rules()).names).toEqual([]);
    await chips().filter({ hasText: ".git" }).click();
    await expect.poll(async () => (await rules()).names).toEqual([".git"]);
    await exclude().getByRole("button", { name: "移除" }).click();
    await expect.poll(async () => (await rules()).names).toEqual([]);
    await page().keyboard.press("Escape");
  });

  it("adds a picked folder once, and keeps the wildcard form for advanced mode", async () => {
    const picked = join(work, "vm");
    await page().route("**/shell/dialog_open", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(picked) }));
    await openExclude();
    await exclude().getByRole("button", { name: "加入資料夾…" }).click();
    await expect.poll(() => entries().allTextContents()).toEqual([picked]);
    await exclude().getByRole("button", { name: "加入資料夾…" }).click();
    await page().waitForTimeout(300);
    expect(await entries().allTextContents()).toEqual([picked]);
    expect((await rules()).paths).toEqual([picked]);
    // Simple mode: no wildcard form and no way to show it.
    await expect.poll(() => exclude().getByRole("textbox", { name: "萬用字元規則" }).count()).toBe(0);
    await expect.poll(() => exclude().getByRole("button", { name: "進階：用萬用字元" }).count()).toBe(0);
    await page().keyboard.press("Escape");

    await set({ mode: "advanced" });
    await openExclude();
    await exclude().getByRole("button", { name: "進階：用萬用字元" }).click();
    const field = exclude().getByRole("textbox", { name: "萬用字元規則" });
    await expect.poll(() => field.getAttribute("placeholder")).toBe("例如 */cache/*  （* 代表任何文字，比對完整路徑）");
    expect(await exclude().getByRole("button", { name: "加入", exact: true }).isDisabled()).toBe(true);
    for (let i = 0; i < 2; i++) {
      await field.fill("  */cache/*  ");
      await field.press("Enter");
      await expect.poll(() => field.inputValue()).toBe("");
    }
    expect(await entries().allTextContents()).toEqual([picked, "符合 */cache/*"]);
    await expect.poll(async () => (await rules()).globs).toEqual(["*/cache/*"]);
    await page().screenshot({ path: shotPath("exclude-dialog.png") });
    await exclude().getByRole("button", { name: "完成" }).click();
    await expect.poll(() => exclude().count()).toBe(0);
    await page().unroute("**/shell/dialog_open");
    await set({ mode: "simple" });
  });

  it("a failed change shows its text and the dialog shows the stored rules again", async () => {
    await ipc("set_exclude_rules", { rules: { names: [], paths: [], globs: [] } });
    await page().route("**/ipc/set_exclude_rules", (route) => route.fulfill({ status: 400, body: "規則存不進去" }));
    await openExclude();
    await chips().filter({ hasText: ".git" }).click();
    await expect.poll(() => page().locator(".toast").textContent()).toBe("規則存不進去");
    await expect.poll(() => chips().filter({ hasText: ".git" }).getAttribute("aria-pressed")).toBe("false");
    await page().unroute("**/ipc/set_exclude_rules");
    await page().keyboard.press("Escape");
  });

  it("the excluded folder's badge takes it back into the scan", async ({ skip }) => {
    const fixture = join(work, "tree");
    mkdirSync(join(fixture, "app", "node_modules", "lib"), { recursive: true });
    for (const f of ["a.js", "b.js", "lib/c.js"]) writeFileSync(join(fixture, "app", "node_modules", f), "x".repeat(5000));
    writeFileSync(join(fixture, "app", "main.js"), "main");
    await ipc("set_exclude_rules", { rules: { names: ["node_modules"], paths: [], globs: [] } });
    const why = await scanIntoExplore(page(), fixture);
    if (why) skip(why);
    await page().locator(".folder-list").getByText("app", { exact: true }).dblclick();
    const row = page().locator(".folder-list [role=row]").filter({ hasText: "node_modules" });
    const badge = row.locator(".excluded-badge");
    await badge.waitFor();
    await expect.poll(() => badge.getAttribute("title")).toBe("依「不要掃描這些」的設定沒有掃描，大小不算進去");
    await expect.poll(() => badge.textContent()).toBe("已排除（不計入大小）取消排除");
    const selectedBefore = await state("selected");
    await badge.getByRole("button", { name: "取消排除" }).click();
    await expect.poll(() => page().locator(".toast").textContent()).toBe("已取消排除並掃描這個資料夾（3 個檔案）");
    await expect.poll(() => badge.count()).toBe(0);
    await expect.poll(() => state("selected")).toBe(selectedBefore);
    await page().screenshot({ path: shotPath("exclude-unexcluded.png") });
  });
});
