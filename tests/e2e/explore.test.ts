// The explore view in a real browser against the real router, on a scanned fixture folder: list order,
// entering folders, history keys, breadcrumbs, sorting, range selection, the folder tree's keys, paging of
// a folder with 100,000 children, names shown as text, names that are not valid UTF-8, copying paths and
// dragging rows out.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openBrowser, pageIpc, shotPath, startHost, type Browser, type Host } from "./harness";

let host: Host;
let browser: Browser;
let folder = "";
let skipped = "";
// What the host's stand-in clipboard and window received.
let hooks = "";

const MANY = 100000;
const BOLD = "<b>x<i>y";
// f, 0xFF, f: not UTF-8; shown with U+FFFD.
const BAD = Buffer.from([0x66, 0xff, 0x66]);

function buildFixture(): string {
  const root = mkdtempSync(join(tmpdir(), "kv-e2e-explore-"));
  const file = (rel: string, size: number) => writeFileSync(join(root, rel), Buffer.alloc(size, 1));
  for (const d of ["big", "mid/sub", "small", BOLD, "many"]) mkdirSync(join(root, d), { recursive: true });
  file("big/one.bin", 300000);
  file("mid/two.bin", 200000);
  file("mid/sub/three.bin", 50000);
  file("a.txt", 20000);
  file("small/four.bin", 10000);
  file(`${BOLD}/five.bin`, 1000);
  const bad = Buffer.concat([Buffer.from(root + "/"), BAD]);
  mkdirSync(bad);
  writeFileSync(Buffer.concat([bad, Buffer.from("/inner.bin")]), Buffer.alloc(5000, 1));
  // Empty files, made by one process so the folder is ready in about a second.
  execFileSync("sh", ["-c", `cd "$1" && seq -f 'f%06g' 0 ${MANY - 1} | xargs touch`, "sh", join(root, "many")]);
  return root;
}

const page = () => browser.page;
const state = <T = any>(pick: string) => page().evaluate((p) => (window as any).__dmk.state()[p], pick) as Promise<T>;
const listNames = () => page().locator(".list-body .list-row:not(.placeholder) .name-text").allTextContents();
const listRow = (name: string) => page().locator(".list-body .list-row").filter({ has: page().getByText(name, { exact: true }) });
const treeRow = (name: string) => page().locator(".folder-tree .tree-row").filter({ has: page().getByText(name, { exact: true }) });

const ipc = (name: string, args: unknown = {}): Promise<any> => pageIpc(page(), name, args);

async function idOf(rel: string): Promise<number> {
  const r = await ipc("id_of_path", { path: `${folder}/${rel}` });
  return JSON.parse(r.text);
}

async function goRoot() {
  await page().evaluate(() => (window as any).__dmk.set({ current: 0, history: [0], histIndex: 0, selected: null, selectedPath: [], multi: [], sort: "size", desc: true }));
  await expect.poll(listNames).toContain("big");
}

beforeAll(async () => {
  folder = buildFixture();
  hooks = mkdtempSync(join(tmpdir(), "kv-e2e-hooks-"));
  host = await startHost([], { KORVELUND_TEST_CLIPBOARD: join(hooks, "clipboard"), KORVELUND_TEST_DRAG_LOG: join(hooks, "drag.log") });
  browser = await openBrowser();
  // The first-run introduction would cover the view under test.
  await browser.context.addInitScript(() => localStorage.setItem("dmk.onboarded", "1"));
  // Every children request the page makes, with its arguments, for the paging checks.
  await browser.context.addInitScript(() => {
    const calls: unknown[] = [];
    (window as any).__kvChildren = calls;
    const orig = window.fetch.bind(window);
    window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
      if (String(input).endsWith("/ipc/children") && typeof init?.body === "string") calls.push(JSON.parse(init.body));
      return orig(input, init);
    };
  });
  await browser.page.goto(host.url);
  await browser.page.locator(".topbar").waitFor();

  // The host's first scan gets id 1; the page follows only the scan it has loaded.
  await page().evaluate(() => (window as any).__dmk.set({ scanId: 1, progress: null }));
  const reply = await ipc("start_scan", { path: folder });
  if (!reply.ok && reply.text.includes("not available")) {
    skipped = "start_scan is not in the router yet";
    return;
  }
  expect(reply.ok, reply.text).toBe(true);
  expect(JSON.parse(reply.text).scanId).toBe(1);
  await page().waitForFunction(() => (window as any).__dmk.state().progress?.done === true, null, { timeout: 30000 });
  await page().evaluate((root) => {
    const d = (window as any).__dmk;
    d.set({ view: "explore", root, current: 0, history: [0], histIndex: 0, tick: d.state().tick + 1 });
  }, folder);
  await page().locator(".folder-list").waitFor({ timeout: 10000 });
}, 60000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
  if (hooks) rmSync(hooks, { recursive: true, force: true });
}, 20000);

describe("explore view", () => {
  it("lists the root's children by size, largest first", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    // Folders may count their own entry sizes, so the order is checked against the rows' sizes.
    const reply = JSON.parse((await ipc("children", { id: 0, sort: "size", desc: true, offset: 0, limit: 200, metric: "size" })).text);
    const sizes = reply.rows.map((r: any) => r.size);
    expect([...sizes].sort((a, b) => b - a)).toEqual(sizes);
    const names = reply.rows.map((r: any) => r.name);
    expect(names).toHaveLength(7);
    expect(names).toContain("f\uFFFDf");
    await expect.poll(listNames).toEqual(names);
    const at = ["big", "mid", "a.txt", "small"].map((n) => names.indexOf(n));
    expect([...at].sort((a, b) => a - b)).toEqual(at);
    await expect.poll(() => page().locator(".list-head").first().textContent()).toBe("名稱");
    await expect.poll(() => page().locator(".list-head", { hasText: "大小" }).first().textContent()).toBe("大小 ▼");
    await page().screenshot({ path: shotPath("explore-root.png") });
  });

  it("shows a name made of markup as text", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await expect.poll(() => listRow(BOLD).locator(".name-text").textContent()).toBe(BOLD);
    await expect.poll(() => page().locator(".list-body b, .list-body i, .folder-tree b").count()).toBe(0);
  });

  it("enters on double click, goes up with Backspace and moves through history with Alt+arrows", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    const mid = await idOf("mid");
    await listRow("mid").dblclick();
    await expect.poll(() => state("current")).toBe(mid);
    await expect.poll(listNames).toEqual(["two.bin", "sub"]);
    await page().locator(".list-body").focus();
    await page().keyboard.press("Backspace");
    await expect.poll(() => state("current")).toBe(0);
    await page().keyboard.press("Alt+ArrowLeft");
    await expect.poll(() => state("current")).toBe(mid);
    await page().keyboard.press("Alt+ArrowRight");
    await expect.poll(() => state("current")).toBe(0);
    await expect.poll(() => state("history")).toEqual([0, mid, 0]);
    await page().keyboard.press("Alt+ArrowRight");
    await expect.poll(() => state("histIndex")).toBe(2);
  });

  it("navigates through the breadcrumbs", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await goRoot();
    const mid = await idOf("mid");
    const sub = await idOf("mid/sub");
    await listRow("mid").dblclick();
    await expect.poll(listNames).toContain("sub");
    await listRow("sub").dblclick();
    await expect.poll(() => state("current")).toBe(sub);
    const crumbs = page().locator(".crumbs .crumb");
    const last = folder.split("/").pop()!;
    await expect.poll(() => crumbs.allTextContents()).toEqual([last, "mid", "sub"]);
    expect(await crumbs.last().isDisabled()).toBe(true);
    // The folders above the scan root are plain text.
    const outside = await page().locator(".crumbs .crumb-outside").allTextContents();
    expect(outside[0]).toBe("/›");
    await crumbs.nth(1).click();
    await expect.poll(() => state("current")).toBe(mid);
    await page().locator(".crumbs .crumb").first().click();
    await expect.poll(() => state("current")).toBe(0);
  });

  it("sorts by name and back by size", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await goRoot();
    const bySize = await listNames();
    await page().locator(".list-head", { hasText: "名稱" }).click();
    await expect.poll(() => page().locator(".list-head").first().textContent()).toBe("名稱 ▲");
    await expect.poll(listNames).not.toEqual(bySize);
    const asc = await listNames();
    const order = ["big", "many", "mid", "small"].map((n) => asc.indexOf(n));
    expect([...order].sort((a, b) => a - b)).toEqual(order);
    await page().locator(".list-head").first().click();
    await expect.poll(listNames).toEqual([...asc].reverse());
    await page().locator(".list-head", { hasText: "大小" }).first().click();
    await expect.poll(listNames).toEqual(bySize);
    // The share column sorts by size too but never carries the arrow.
    await expect.poll(() => page().locator(".list-head", { hasText: "占這一層" }).textContent()).toBe("占這一層");
  });

  it("selects a range with Shift and toggles with Ctrl", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await goRoot();
    const ids = await Promise.all(["big", "mid", "a.txt"].map(idOf));
    await listRow("big").click();
    await listRow("a.txt").click({ modifiers: ["Shift"] });
    await expect.poll(() => state<number[]>("multi").then((m) => [...m].sort())).toEqual([...ids].sort());
    await expect.poll(() => page().locator(".list-body .list-row[aria-selected='true']").count()).toBe(3);
    await listRow("mid").click({ modifiers: ["Control"] });
    await expect.poll(() => state<number[]>("multi").then((m) => [...m].sort())).toEqual([ids[0], ids[2]].sort());
    await page().keyboard.press("Escape");
    await expect.poll(() => state("selected")).toBe(null);
  });

  it("opens the context menu on a row and refreshes that folder from it", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await goRoot();
    await listRow("small").click({ button: "right" });
    const menu = page().getByRole("menu");
    await menu.waitFor();
    const small = await idOf("small");
    await expect.poll(() => state("selected")).toBe(small);
    await page().keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    await listRow("small").click({ button: "right" });
    const before = await state<number>("tick");
    await menu.getByRole("menuitem", { name: "重新整理這個資料夾" }).click();
    await expect.poll(() => page().locator(".toast").textContent()).toBe("已重新整理這個資料夾（1 個檔案）");
    await expect.poll(() => state<number>("tick")).toBeGreaterThan(before);
    await page().evaluate(() => (window as any).__dmk.set({ toast: null }));
  });

  it("expands a folder in the tree with the arrow keys and enters it with Enter", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await goRoot();
    const sub = await idOf("mid/sub");
    // Earlier steps opened mid on the way down; its chevron closes it without selecting it.
    if ((await treeRow("mid").getAttribute("aria-expanded")) === "true") await treeRow("mid").locator(".chev").click();
    await expect.poll(() => treeRow("mid").getAttribute("aria-expanded")).toBe("false");
    await expect.poll(() => state("selected")).toBe(null);
    await treeRow("mid").click();
    await expect.poll(() => state("selectSource")).toBe("tree");
    await page().locator(".folder-tree").focus();
    await page().keyboard.press("ArrowRight");
    await expect.poll(() => treeRow("mid").getAttribute("aria-expanded")).toBe("true");
    await treeRow("sub").waitFor();
    await page().keyboard.press("ArrowDown");
    await expect.poll(() => state("selected")).toBe(await idOf("mid/two.bin"));
    await page().keyboard.press("ArrowDown");
    await expect.poll(() => state("selected")).toBe(sub);
    await page().keyboard.press("Enter");
    await expect.poll(() => state("current")).toBe(sub);
    await expect.poll(listNames).toEqual(["three.bin"]);
    // Entering opened sub in the tree: ArrowLeft closes it, then moves to its parent, then closes that.
    await expect.poll(() => treeRow("sub").getAttribute("aria-expanded")).toBe("true");
    await page().locator(".folder-tree").focus();
    await page().keyboard.press("ArrowLeft");
    await expect.poll(() => treeRow("sub").getAttribute("aria-expanded")).toBe("false");
    await page().keyboard.press("ArrowLeft");
    await expect.poll(() => state("selected")).toBe(await idOf("mid"));
    await page().keyboard.press("ArrowLeft");
    await expect.poll(() => treeRow("mid").getAttribute("aria-expanded")).toBe("false");
  });

  it("reads only the visible pages of a folder with 100,000 children", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await goRoot();
    const many = await idOf("many");
    await page().evaluate(() => ((window as any).__kvChildren.length = 0));
    await listRow("many").dblclick();
    await expect.poll(() => state("current")).toBe(many);
    await expect.poll(() => page().locator(".list-body").getAttribute("aria-rowcount")).toBe(String(MANY));
    const listCalls = () =>
      page().evaluate((id) => (window as any).__kvChildren.filter((c: any) => c.id === id && c.limit === 200).map((c: any) => c.offset), many);
    await expect.poll(listCalls).toEqual([0]);

    // Jump to the middle: the pages under the window, and nothing in between, are asked for.
    await page().locator(".list-body").evaluate((el) => (el.scrollTop = 28 * 50000));
    await expect.poll(() => page().locator(".list-body .list-row:not(.placeholder)").count()).toBeGreaterThan(10);
    await page().waitForTimeout(300);
    const offsets = await listCalls();
    expect(offsets[0]).toBe(0);
    expect(offsets.slice(1).every((o: number) => o >= 49800 && o <= 50200), JSON.stringify(offsets)).toBe(true);
    expect(offsets.length).toBeLessThanOrEqual(3);
    const drawn = await page().locator(".list-body .list-row").count();
    expect(drawn).toBeLessThan(60);

    // The tree reads at most 1000 of them and stands the rest behind one row.
    await treeRow("many").waitFor();
    await expect.poll(() => treeRow("many").getAttribute("aria-expanded")).toBe("true");
    const tree = page().locator(".folder-tree");
    await expect.poll(() => tree.evaluate((el) => el.scrollHeight)).toBeGreaterThan(26 * 1000);
    await tree.evaluate((el) => (el.scrollTop = el.scrollHeight));
    const more = page().locator(".folder-tree .tree-row.more", { hasText: `其餘 ${(MANY - 1000).toLocaleString("en-US")} 項` });
    await more.waitFor();
    // The hint is dropped whole rather than cut: every part shown lies inside the row's text box.
    const cut = await more.locator(".more-text").evaluate((box) => {
      const b = box.getBoundingClientRect();
      return [...box.children].some((c) => {
        const r = c.getBoundingClientRect();
        return r.top < b.bottom && r.right > b.right + 0.5;
      });
    });
    expect(cut).toBe(false);
    const treeCalls = await page().evaluate((id) => (window as any).__kvChildren.filter((c: any) => c.id === id && c.limit === 1000).length, many);
    expect(treeCalls).toBe(1);
    await page().screenshot({ path: shotPath("explore-many.png") });
  });

  it("shows a name that is not UTF-8 with U+FFFD and still enters it", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await goRoot();
    await listRow("f\uFFFDf").dblclick();
    await expect.poll(listNames).toEqual(["inner.bin"]);
    const crumbs = page().locator(".crumbs .crumb");
    await expect.poll(() => crumbs.last().textContent()).toBe("f\uFFFDf");
    await page().keyboard.press("Alt+ArrowLeft");
    await expect.poll(() => state("current")).toBe(0);
  });

  it("copies paths from the context menu and drags rows out as files", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await goRoot();
    const menu = page().getByRole("menu");
    const toast = () => page().locator(".toast").textContent();
    await listRow("small").click({ button: "right" });
    await menu.getByRole("menuitem", { name: "複製路徑" }).click();
    await expect.poll(toast).toBe(`已複製路徑：${folder}/small`);
    expect(readFileSync(join(hooks, "clipboard"), "utf8")).toBe(`${folder}/small`);

    await listRow("big").click();
    await listRow("mid").click({ modifiers: ["Control"] });
    await expect.poll(() => state<number[]>("multi")).toHaveLength(2);
    const multi = await state<number[]>("multi");
    await listRow("mid").click({ button: "right" });
    await menu.getByRole("menuitem", { name: "複製 2 個路徑" }).click();
    await expect.poll(toast).toBe("已複製 2 個路徑（一行一個）");
    const byId = new Map([[await idOf("big"), "big"], [await idOf("mid"), "mid"]]);
    expect(readFileSync(join(hooks, "clipboard"), "utf8")).toBe(multi.map((id) => `${folder}/${byId.get(id)}`).join("\r\n"));

    // A row outside the selection goes alone; a row inside it takes the whole selection.
    await listRow("a.txt").dispatchEvent("dragstart");
    await expect.poll(() => existsSync(join(hooks, "drag.log"))).toBe(true);
    await treeRow("mid").dispatchEvent("dragstart");
    const want = [`drag file://${folder}/a.txt`, `drag ${multi.map((id) => `file://${folder}/${byId.get(id)}`).join(" ")}`];
    await expect.poll(() => readFileSync(join(hooks, "drag.log"), "utf8").split("\n").filter(Boolean)).toEqual(want);
    await page().evaluate(() => (window as any).__dmk.set({ toast: null, multi: [], selected: null }));
  });
});
