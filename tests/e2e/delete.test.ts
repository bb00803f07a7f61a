// The delete flow in a real browser, tried as a new user would, asserting the disk afterwards: the
// Delete key and the confirmation, the trash with its .trashinfo, permanent deletion with the freed
// line, hard links kept alive outside, and stopping a slow recycle halfway.
import { execFileSync } from "node:child_process";
import { existsSync, linkSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openBrowser, pageIpc, scanIntoExplore, shotPath, startHost, type Browser, type Host } from "./harness";

let folder = "";
let xdg = "";

function buildFixture(): string {
  const root = mkdtempSync(join(tmpdir(), "kv-e2e-delete-"));
  const put = (rel: string, data: string | Buffer) => {
    mkdirSync(join(root, rel, ".."), { recursive: true });
    writeFileSync(join(root, rel), data);
  };
  put("one.txt", Buffer.alloc(3000, 1));
  put("two.txt", Buffer.alloc(4000, 2));
  put("three.txt", Buffer.alloc(5000, 3));
  put("-rf", "dash");
  put("line\nbreak.txt", "nl");
  // A 200 MiB file outside the scanned folder with a hard link inside: deleting frees nothing.
  execFileSync("truncate", ["-s", "200M", join(root, "..", `${root.split("/").pop()}-outside.bin`)]);
  mkdirSync(join(root, "linked"));
  linkSync(join(root, "..", `${root.split("/").pop()}-outside.bin`), join(root, "linked", "big.bin"));
  for (let i = 0; i < 20; i++) put(`slow/f${i}.dat`, Buffer.alloc(1000 + i, 4));
  for (const dir of ["slowtree", "slowtree/a", "slowtree/a/b", "slowtree/a/b/c", "slowtree/a/b/c/d"]) put(`${dir}/leaf.txt`, "leaf");
  return root;
}

interface Session {
  host: Host;
  browser: Browser;
  skipped: string;
}

async function open(env: Record<string, string> = {}): Promise<Session> {
  const host = await startHost([], { XDG_DATA_HOME: xdg, ...env });
  const browser = await openBrowser();
  await browser.context.addInitScript(() => localStorage.setItem("dmk.onboarded", "1"));
  await browser.page.goto(host.url);
  await browser.page.locator(".topbar").waitFor();
  return { host, browser, skipped: await scanIntoExplore(browser.page, folder) };
}

async function close(s: Session | undefined) {
  await s?.browser.close();
  await s?.host.stop();
}

const trashed = () => (existsSync(join(xdg, "Trash", "files")) ? readdirSync(join(xdg, "Trash", "files")).sort() : []);
const infos = () => (existsSync(join(xdg, "Trash", "info")) ? readdirSync(join(xdg, "Trash", "info")).sort() : []);

beforeAll(() => {
  folder = buildFixture();
  xdg = mkdtempSync(join(tmpdir(), "kv-e2e-xdg-"));
});

afterAll(() => {
  if (folder) {
    rmSync(folder, { recursive: true, force: true });
    rmSync(`${folder}-outside.bin`, { force: true });
  }
  if (xdg) rmSync(xdg, { recursive: true, force: true });
});

describe("delete flow", () => {
  let s: Session;
  beforeAll(async () => {
    s = await open();
  }, 60000);
  afterAll(async () => close(s), 20000);
  const page = () => s.browser.page;
  const row = (name: string) => page().locator(".folder-list .list-row", { hasText: name }).first();
  const dialog = () => page().getByRole("dialog");

  it("asks first, cancels on Enter, then moves two files to the trash", async (ctx) => {
    if (s.skipped) ctx.skip(s.skipped);
    await row("one.txt").click();
    await row("two.txt").click({ modifiers: ["Control"] });
    await page().keyboard.press("Delete");
    await expect.poll(() => dialog().locator(".modal-title").textContent()).toBe("要刪除 2 個項目（6.8 KB）嗎？");
    await page().keyboard.press("Enter");
    await expect.poll(() => dialog().count()).toBe(0);
    expect(existsSync(join(folder, "one.txt"))).toBe(true);

    await page().keyboard.press("Delete");
    await dialog().getByRole("button", { name: "移到垃圾桶" }).click();
    await expect.poll(() => dialog().locator(".modal-title").textContent(), { timeout: 15000 }).toBe("已移到垃圾桶 6.8 KB（2 項）");
    await page().screenshot({ path: shotPath("delete-done.png") });
    expect(trashed()).toEqual(["one.txt", "two.txt"]);
    expect(infos()).toEqual(["one.txt.trashinfo", "two.txt.trashinfo"]);
    await page().getByRole("button", { name: "知道了" }).click();
    await expect.poll(() => row("one.txt").count()).toBe(0);
  }, 40000);

  it("deletes permanently with the freed line, and names by their exact bytes", async (ctx) => {
    if (s.skipped) ctx.skip(s.skipped);
    await row("three.txt").click();
    await row("-rf").click({ modifiers: ["Control"] });
    await row("line").click({ modifiers: ["Control"] });
    await row("three.txt").click({ button: "right" });
    await page().getByRole("menuitem", { name: "刪除…" }).click();
    await dialog().getByLabel("移到垃圾桶（之後還可以還原）").uncheck();
    await expect.poll(() => dialog().getByRole("alert").textContent()).toMatch(/^會直接刪除，無法還原，/);
    await dialog().getByRole("button", { name: "永久刪除 3 項" }).click();
    await expect.poll(() => dialog().locator(".modal-title").textContent(), { timeout: 15000 }).toMatch(/^已刪除 .* 的檔案（3 項）$/);
    expect(await dialog().textContent()).toMatch(/的可用空間增加了/);
    for (const name of ["three.txt", "-rf", "line\nbreak.txt"]) expect(existsSync(join(folder, name))).toBe(false);
    await page().getByRole("button", { name: "知道了" }).click();
  }, 40000);

  it("notes that hard links elsewhere keep the space", async (ctx) => {
    if (s.skipped) ctx.skip(s.skipped);
    await row("linked").click({ button: "right" });
    await page().getByRole("menuitem", { name: "刪除…" }).click();
    await dialog().getByLabel("移到垃圾桶（之後還可以還原）").uncheck();
    await dialog().getByRole("button", { name: "永久刪除 1 項" }).click();
    await expect.poll(() => dialog().textContent(), { timeout: 15000 }).toContain("有些檔案在別的地方還有連結（例如專案的 .venv），所以不會全部釋放。");
    expect(existsSync(`${folder}-outside.bin`)).toBe(true);
    expect(existsSync(join(folder, "linked"))).toBe(false);
    await page().getByRole("button", { name: "知道了" }).click();
  }, 40000);

  it("says which running program to close first", async (ctx) => {
    if (s.skipped) ctx.skip(s.skipped);
    mkdirSync(join(folder, "web", "node_modules", "pkg"), { recursive: true });
    writeFileSync(join(folder, "web", "package.json"), "{}");
    writeFileSync(join(folder, "web", "yarn.lock"), "#");
    writeFileSync(join(folder, "web", "node_modules", "pkg", "index.js"), "x");
    const rescan = page().locator(".topbar").getByRole("button", { name: "重新掃描" });
    await rescan.click();
    await expect.poll(() => rescan.isEnabled(), { timeout: 15000 }).toBe(true);
    const id = JSON.parse((await pageIpc(page(), "id_of_path", { path: join(folder, "web", "node_modules") })).text);
    await page().evaluate((id) => (window as any).__dmk.set({ selected: id, multi: [] }), id);
    await page().keyboard.press("Delete");
    await expect.poll(() => dialog().textContent(), { timeout: 10000 }).toContain("請先關閉 Node.js 再清理");
    await page().keyboard.press("Escape");
  }, 40000);
});

describe("stopping a slow recycle", () => {
  let s: Session;
  let fake = "";
  beforeAll(async () => {
    fake = mkdtempSync(join(tmpdir(), "kv-e2e-fakebin-"));
    s = await open({ KORVELUND_FAKE_RECYCLE: fake, KORVELUND_FAKE_RECYCLE_MS: "150", KORVELUND_TEST_SLOW_LIST_MS: "300" });
  }, 60000);
  afterAll(async () => {
    await close(s);
    if (fake) rmSync(fake, { recursive: true, force: true });
  }, 20000);
  const page = () => s.browser.page;
  const dialog = () => page().getByRole("dialog");

  it("stops after the current item and offers exactly the rest again", async (ctx) => {
    if (s.skipped) ctx.skip(s.skipped);
    const ids: number[] = [];
    for (let i = 0; i < 20; i++) ids.push(JSON.parse((await pageIpc(page(), "id_of_path", { path: join(folder, "slow", `f${i}.dat`) })).text));
    await page().evaluate((ids) => (window as any).__dmk.set({ multi: ids, selected: ids[0], basket: ids }), ids);
    await page().keyboard.press("Delete");
    await dialog().getByRole("button", { name: "移到垃圾桶" }).click();
    await expect.poll(() => dialog().getByRole("progressbar", { name: "刪除進度" }).count()).toBe(1);
    await expect.poll(() => dialog().textContent(), { timeout: 10000 }).toContain("正在處理：…/");
    await dialog().getByRole("button", { name: "停止" }).click();
    await expect.poll(() => dialog().textContent()).toContain("停止中…正在處理的這一項做完就停，其餘的會留在清理籃。");
    await expect.poll(() => dialog().locator(".modal-title").textContent(), { timeout: 15000 }).toMatch(/^已移到垃圾桶/);
    const text = (await dialog().textContent()) ?? "";
    const stopped = Number(/按了停止，還沒處理：(\d+) 項/.exec(text)?.[1] ?? "0");
    expect(stopped).toBeGreaterThan(0);
    const left = readdirSync(join(folder, "slow")).sort();
    expect(left).toHaveLength(stopped);
    expect(readdirSync(fake)).toHaveLength(20 - stopped);
    const basket: number[] = await page().evaluate(() => (window as any).__dmk.state().basket);
    expect(basket).toHaveLength(stopped);
    await dialog().getByRole("button", { name: "繼續清理剩下的…" }).click();
    await expect.poll(() => dialog().locator(".modal-title").textContent()).toMatch(new RegExp(`^要刪除 ${stopped} 個項目`));
    await page().keyboard.press("Escape");
  }, 60000);

  it("shows the counting phase of a folder with a busy bar", async (ctx) => {
    if (s.skipped) ctx.skip(s.skipped);
    const id = JSON.parse((await pageIpc(page(), "id_of_path", { path: join(folder, "slowtree") })).text);
    await page().evaluate((id) => (window as any).__dmk.set({ multi: [], selected: id }), id);
    await page().keyboard.press("Delete");
    await dialog().getByRole("button", { name: "移到垃圾桶" }).click();
    await expect.poll(() => dialog().locator(".delete-phase").textContent(), { timeout: 10000 }).toMatch(/^正在統計 …\/.* 的檔案：已找到 \d+ 個 · 已經過 /);
    expect(await dialog().locator(".progress.indeterminate").count()).toBe(1);
    await expect.poll(() => dialog().locator(".modal-title").textContent(), { timeout: 15000 }).toMatch(/^已移到垃圾桶/);
    await page().keyboard.press("Escape");
  }, 40000);
});
