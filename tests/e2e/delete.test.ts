// The delete flow in a real browser, tried as a new user would, asserting the disk afterwards: the
// Delete key and the confirmation, the trash with its .trashinfo, permanent deletion with the freed
// line, hard links kept alive outside, and stopping a slow recycle halfway.
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, linkSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openScanned, pageIpc, shotPath, type Scanned } from "./harness";

let folder = "";
let xdg = "";
let mounted = "";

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
  writeFileSync(Buffer.concat([Buffer.from(join(root, "bad")), Buffer.from([0xff]), Buffer.from(".bin")]), "bad");
  // A 200 MiB file outside the scanned folder with a hard link inside: deleting frees nothing.
  execFileSync("truncate", ["-s", "200M", join(root, "..", `${root.split("/").pop()}-outside.bin`)]);
  mkdirSync(join(root, "linked"));
  linkSync(join(root, "..", `${root.split("/").pop()}-outside.bin`), join(root, "linked", "big.bin"));
  for (let i = 0; i < 20; i++) put(`slow/f${i}.dat`, Buffer.alloc(1000 + i, 4));
  put("small.txt", Buffer.alloc(500, 8));
  for (let i = 0; i < 2000; i++) put(`many/m${String(i).padStart(4, "0")}.txt`, "m");
  // A file system of its own inside the fixture, where mounting is allowed.
  mkdirSync(join(root, "mnt"));
  if (spawnSync("mount", ["-t", "tmpfs", "-o", "size=8m", "tmpfs", join(root, "mnt")]).status === 0) {
    mounted = join(root, "mnt");
    put("mnt/on-tmpfs.txt", Buffer.alloc(2000, 9));
  }
  for (const dir of ["slowtree", "slowtree/a", "slowtree/a/b", "slowtree/a/b/c", "slowtree/a/b/c/d"]) put(`${dir}/leaf.txt`, "leaf");
  return root;
}

async function open(env: Record<string, string> = {}): Promise<Scanned> {
  return openScanned(folder, [], { XDG_DATA_HOME: xdg, ...env });
}

async function close(s: Scanned | undefined) {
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
  if (mounted) spawnSync("umount", ["-l", mounted]);
  if (folder) {
    rmSync(folder, { recursive: true, force: true });
    rmSync(`${folder}-outside.bin`, { force: true });
  }
  if (xdg) rmSync(xdg, { recursive: true, force: true });
});

describe("delete flow", () => {
  let s: Scanned;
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
    await row("bad\ufffd.bin").click({ modifiers: ["Control"] });
    await row("three.txt").click({ button: "right" });
    await page().getByRole("menuitem", { name: "刪除…" }).click();
    await dialog().getByLabel("移到垃圾桶（之後還可以還原）").uncheck();
    await expect.poll(() => dialog().getByRole("alert").textContent()).toMatch(/^會直接刪除，無法還原，/);
    await dialog().getByRole("button", { name: "永久刪除 4 項" }).click();
    await expect.poll(() => dialog().locator(".modal-title").textContent(), { timeout: 15000 }).toMatch(/^已刪除 .* 的檔案（4 項）$/);
    await expect.poll(() => dialog().textContent()).toMatch(/的可用空間增加了/);
    for (const name of ["three.txt", "-rf", "line\nbreak.txt"]) expect(existsSync(join(folder, name))).toBe(false);
    expect(existsSync(Buffer.concat([Buffer.from(join(folder, "bad")), Buffer.from([0xff]), Buffer.from(".bin")]))).toBe(false);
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

describe("protected items and a trash of its own", () => {
  let s: Scanned;
  beforeAll(async () => {
    s = await open();
  }, 60000);
  afterAll(async () => close(s), 20000);
  const page = () => s.browser.page;
  const dialog = () => page().getByRole("dialog");
  const idOf = async (rel: string) => JSON.parse((await pageIpc(page(), "id_of_path", { path: join(folder, rel) })).text);

  it("refuses a mount point with the protected-only dialog", async (ctx) => {
    if (s.skipped) ctx.skip(s.skipped);
    if (!mounted) ctx.skip("mounting a tmpfs is refused here");
    await page().evaluate((id) => (window as any).__dmk.set({ multi: [], selected: id }), await idOf("mnt"));
    await page().keyboard.press("Delete");
    await expect.poll(() => dialog().locator(".modal-title").textContent()).toBe(" 這些項目受到保護，不能刪除");
    expect(await dialog().getByRole("button").allTextContents()).toEqual(["知道了"]);
    await dialog().getByRole("button", { name: "知道了" }).click();
    expect(existsSync(join(folder, "mnt", "on-tmpfs.txt"))).toBe(true);
  }, 30000);

  it("trashes into the mount's own trash and empties only that one", async (ctx) => {
    if (s.skipped) ctx.skip(s.skipped);
    if (!mounted) ctx.skip("mounting a tmpfs is refused here");
    const home = trashed();
    // The folder scan stops at the mount point, so the mount is scanned on its own.
    const started = JSON.parse((await pageIpc(page(), "start_scan", { path: mounted })).text);
    await page().evaluate((scanId) => (window as any).__dmk.set({ scanId }), started.scanId);
    const idOfItem = async () => JSON.parse((await pageIpc(page(), "id_of_path", { path: join(mounted, "on-tmpfs.txt") })).text);
    await expect.poll(idOfItem, { timeout: 10000 }).toBeTypeOf("number");
    const id = await idOfItem();
    await page().evaluate((id) => (window as any).__dmk.set({ multi: [], selected: id }), id);
    await page().keyboard.press("Delete");
    await dialog().getByRole("button", { name: "移到垃圾桶" }).click();
    await expect.poll(() => dialog().locator(".modal-title").textContent(), { timeout: 15000 }).toMatch(/^已移到垃圾桶/);
    const own = join(mounted, `.Trash-${process.getuid!()}`);
    expect(readdirSync(join(own, "files"))).toEqual(["on-tmpfs.txt"]);
    expect(readdirSync(join(own, "info"))).toEqual(["on-tmpfs.txt.trashinfo"]);
    await dialog().getByRole("button", { name: "清空垃圾桶…" }).click();
    await expect.poll(() => dialog().locator(".modal-title").textContent()).toBe("要清空垃圾桶嗎？");
    await dialog().getByRole("button", { name: "清空並釋放空間" }).click();
    await expect.poll(() => page().locator(".toast .toast-text").textContent()).toBe(`已清空 ${mounted} 的垃圾桶`);
    expect(readdirSync(join(own, "files"))).toEqual([]);
    expect(trashed()).toEqual(home);
  }, 30000);
});

describe("a trash with a recorded limit", () => {
  let s: Scanned;
  beforeAll(async () => {
    s = await open({ KORVELUND_TEST_BIN: "5000000,1000" });
  }, 60000);
  afterAll(async () => close(s), 20000);
  const page = () => s.browser.page;
  const dialog = () => page().getByRole("dialog");

  it("dims the items too big for it and counts them only when deleting permanently", async (ctx) => {
    if (s.skipped) ctx.skip(s.skipped);
    const ids: number[] = [];
    for (const rel of ["small.txt", "slow/f5.dat"]) ids.push(JSON.parse((await pageIpc(page(), "id_of_path", { path: join(folder, rel) })).text));
    await page().evaluate((ids) => (window as any).__dmk.set({ multi: ids, selected: ids[0] }), ids);
    await page().keyboard.press("Delete");
    await expect.poll(() => dialog().locator(".modal-title").textContent()).toBe("要刪除 1 個項目（500 B）嗎？");
    expect(await dialog().locator(".delete-rows li.dimmed b").allTextContents()).toEqual(["f5.dat"]);
    const text = (await dialog().textContent()) ?? "";
    expect(text).toContain("1 個項目比垃圾桶的上限還大，這次不會處理。要刪掉它們，請取消勾選「移到垃圾桶」。");
    expect(text).toContain("垃圾桶已經有 4.8 MB（上限 1000 B），放不下這些項目的 500 B。");
    await dialog().getByLabel("移到垃圾桶（之後還可以還原）").uncheck();
    await expect.poll(() => dialog().locator(".modal-title").textContent()).toBe("要刪除 2 個項目（1.5 KB）嗎？");
    await expect.poll(() => dialog().locator(".delete-rows li.dimmed").count()).toBe(0);
    await page().keyboard.press("Escape");
    expect(existsSync(join(folder, "small.txt"))).toBe(true);
  }, 30000);
});

describe("a crash in the middle of a recycle", () => {
  it("leaves every file in place or in the trash with its record", async () => {
    const s = await open();
    try {
      const page = s.browser.page;
      const many = JSON.parse((await pageIpc(page, "id_of_path", { path: join(folder, "many") })).text);
      const page0 = JSON.parse((await pageIpc(page, "children", { id: many, sort: "name", desc: false, offset: 0, limit: 2000, metric: "size" })).text);
      const ids: number[] = page0.rows.map((r: any) => r.id);
      expect(ids).toHaveLength(2000);
      await page.evaluate((ids) => (window as any).__dmk.set({ multi: ids, selected: ids[0] }), ids);
      await page.keyboard.press("Delete");
      await page.getByRole("dialog").getByRole("button", { name: "移到垃圾桶" }).click();
      await expect.poll(() => page.getByRole("dialog").textContent(), { timeout: 15000 }).toContain("正在處理：");
      await s.host.kill("SIGKILL");
    } finally {
      await s.browser.close();
      await s.host.stop();
    }
    const inTrash = new Set(trashed());
    const records = new Set(infos());
    let moved = 0;
    for (let i = 0; i < 2000; i++) {
      const name = `m${String(i).padStart(4, "0")}.txt`;
      const here = existsSync(join(folder, "many", name));
      const there = inTrash.has(name);
      expect(here !== there, name).toBe(true);
      if (there) {
        moved++;
        expect(records.has(`${name}.trashinfo`), name).toBe(true);
        expect(readFileSync(join(xdg, "Trash", "info", `${name}.trashinfo`), "utf8")).toContain(`Path=${join(folder, "many", name)}`);
      }
    }
    console.log(`crash test: ${moved} of 2000 moved before the kill`);
  }, 60000);
});

describe("stopping a slow recycle", () => {
  let s: Scanned;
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
    await expect.poll(() => dialog().locator(".progress.indeterminate").count()).toBe(1);
    await expect.poll(() => dialog().locator(".modal-title").textContent(), { timeout: 15000 }).toMatch(/^已移到垃圾桶/);
    await page().keyboard.press("Escape");
  }, 40000);
});
