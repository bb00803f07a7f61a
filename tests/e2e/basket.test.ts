// The suggestions tab and the clean-up basket in a real browser, tried as a new user would: a scanned
// fixture with a web project, Python caches, a large log and a project history; adding a group, the
// list's Space key and context menu, the keep-mark question, and the basket coming back on a rescan.
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { closeScanned, openScanned, pageIpc, shotPath, type Scanned } from "./harness";

let s: Scanned;
let folder = "";

function buildFixture(): string {
  const root = mkdtempSync(join(tmpdir(), "kv-e2e-basket-"));
  const put = (rel: string, data: string | Buffer) => {
    mkdirSync(join(root, rel, ".."), { recursive: true });
    writeFileSync(join(root, rel), data);
  };
  put("web/package.json", "{}");
  put("web/yarn.lock", "# lock");
  put("web/node_modules/left-pad/index.js", Buffer.alloc(40000, 1));
  put("web/node_modules/big/big.js", Buffer.alloc(200000, 2));
  put("py/__pycache__/mod.cpython-311.pyc", Buffer.alloc(30000, 3));
  put("logs/server.log", Buffer.alloc(3 * 1024 * 1024, 4));
  put("repo/.git/objects/ab/cdef", Buffer.alloc(50000, 5));
  put("repo/readme.txt", "hi");
  put("keepme.txt", Buffer.alloc(5000, 6));
  put("gone.txt", Buffer.alloc(7000, 7));
  return root;
}

const page = () => s.browser.page;
const toast = () => page().locator(".toast .toast-text");
const basketRows = () => page().locator(".basket-panel .item-line .name-text:first-child").allTextContents();
const listRow = (name: string) => page().locator(".folder-list .list-row", { hasText: name }).first();

beforeAll(async () => {
  folder = buildFixture();
  s = await openScanned(folder);
}, 60000);

afterAll(async () => {
  await closeScanned(s, folder);
}, 20000);

describe("suggestions and basket", () => {
  it("lists the groups, opens the first, and adds and takes back a whole group", async (ctx) => {
    if (s.skipped) ctx.skip(s.skipped);
    await page().locator(".tabbar [role=tab]", { hasText: "清理建議" }).click();
    const cards = page().locator(".suggest-card");
    await expect.poll(() => cards.evaluateAll((els) => els.map((e) => e.getAttribute("data-group")))).toEqual([
      "logs",
      "node-modules",
      "pycache",
    ]);
    await expect.poll(() => page().getByText("另有 1 組「有風險」的建議，只在進階模式顯示。").count()).toBe(1);
    await expect.poll(() => cards.first().locator(".suggest-row").count()).toBe(1);
    await expect.poll(() => cards.nth(1).locator(".suggest-items").count()).toBe(0);
    await expect.poll(() => page().locator(".suggest-summary").textContent(), { timeout: 10000 }).toMatch(/^實際可釋放約 /);

    const web = page().locator("[data-group=node-modules]");
    await web.getByRole("button", { name: "加入清理籃" }).click();
    await expect.poll(() => toast().textContent()).toBe("已加入清理籃（1 項）");
    await expect.poll(basketRows).toEqual(["node_modules"]);
    await expect.poll(() => web.locator(".suggest-buttons .btn-primary").textContent()).toBe("✓ 已全部加入");
    expect(await web.locator(".suggest-buttons .btn-primary").isDisabled()).toBe(true);
    await page().screenshot({ path: shotPath("basket-suggest.png") });
    await web.getByRole("button", { name: "取消，從清理籃拿出這一組" }).click();
    await expect.poll(() => toast().textContent()).toBe("已從清理籃拿出 1 項");
    await expect.poll(basketRows).toEqual([]);
    await web.getByRole("button", { name: "加入清理籃" }).click();
    await expect.poll(basketRows).toEqual(["node_modules"]);
  }, 40000);

  it("offers the shown suggestions for export", async (ctx) => {
    if (s.skipped) ctx.skip(s.skipped);
    await page().locator(".tabbar [role=tab]", { hasText: "清理建議" }).click();
    await page().locator(".suggest-summary").getByRole("button", { name: "匯出…" }).click();
    const dialog = page().getByRole("dialog");
    await dialog.getByRole("heading", { name: "匯出「清理建議」" }).waitFor();
    await dialog.getByRole("button", { name: "取消" }).click();
    await dialog.waitFor({ state: "detached" });
  }, 20000);

  it("adds from the list with Space and the menu, asks about keep marks, and undoes a take-out", async (ctx) => {
    if (s.skipped) ctx.skip(s.skipped);
    await page().locator(".tabbar [role=tab]", { hasText: "空間分布" }).click();
    await listRow("gone.txt").click();
    // Space adds the selection, so the click must have landed first.
    const selectedName = async () => {
      const id = await page().evaluate(() => (window as any).__dmk.state().selected);
      return id === null ? null : JSON.parse((await pageIpc(page(), "node_info", { id })).text).name;
    };
    await expect.poll(selectedName).toBe("gone.txt");
    await page().keyboard.press(" ");
    await expect.poll(basketRows, { timeout: 5000 }).toEqual(["node_modules", "gone.txt"]);
    await expect.poll(() => toast().textContent()).toBe("已加入清理籃（1 項）");

    const keepId = JSON.parse((await pageIpc(page(), "id_of_path", { path: join(folder, "keepme.txt") })).text);
    expect((await pageIpc(page(), "set_tag", { ids: [keepId], kind: 1 })).ok).toBe(true);
    await listRow("keepme.txt").click({ button: "right" });
    await page().getByRole("menuitem", { name: "加入清理籃" }).click();
    const dialog = page().getByRole("dialog");
    await expect.poll(() => dialog.locator(".modal-title").textContent()).toContain("你標記過要保留，確定要清掉嗎？");
    expect(await dialog.locator(".kept-rows b").allTextContents()).toEqual(["keepme.txt"]);
    await page().keyboard.press("Enter");
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await basketRows()).toEqual(["node_modules", "gone.txt"]);
    await listRow("keepme.txt").click({ button: "right" });
    await page().getByRole("menuitem", { name: "加入清理籃" }).click();
    await dialog.getByRole("button", { name: "還是加入清理籃" }).click();
    await expect.poll(basketRows).toEqual(["node_modules", "gone.txt", "keepme.txt"]);

    await listRow("keepme.txt").click({ button: "right" });
    await page().getByRole("menuitem", { name: "從清理籃拿出" }).click();
    await expect.poll(() => toast().textContent()).toBe("已從清理籃拿出 1 項");
    await expect.poll(basketRows).toEqual(["node_modules", "gone.txt"]);
    await page().locator(".toast").getByRole("button", { name: "復原" }).click();
    await expect.poll(basketRows).toEqual(["node_modules", "gone.txt", "keepme.txt"]);
    await page().locator(".basket-panel .item-line", { hasText: "keepme.txt" }).getByRole("button", { name: "從清理籃移除" }).click();
    await expect.poll(basketRows).toEqual(["node_modules", "gone.txt"]);
    const lastSave = () => s.host.stderr().match(/\[basket\] saved \d+ items/g)?.pop();
    await expect.poll(lastSave, { timeout: 5000 }).toBe("[basket] saved 2 items");
    await new Promise((r) => setTimeout(r, 1200));
    expect(lastSave()).toBe("[basket] saved 2 items");
  }, 40000);

  it("brings the basket back on a rescan and drops what is gone at once", async (ctx) => {
    if (s.skipped) ctx.skip(s.skipped);
    const rescan = page().locator(".topbar").getByRole("button", { name: "重新掃描" });
    await rescan.click();
    await expect.poll(() => toast().textContent(), { timeout: 15000 }).toBe("已放回上次的清理籃（2 項）");
    await expect.poll(basketRows).toEqual(["node_modules", "gone.txt"]);

    rmSync(join(folder, "gone.txt"));
    await expect.poll(() => rescan.isEnabled(), { timeout: 15000 }).toBe(true);
    await rescan.click();
    await expect.poll(() => toast().textContent(), { timeout: 15000 }).toBe("1 個項目已經不在了，已從清理籃移除");
    await expect.poll(basketRows).toEqual(["node_modules"]);
    await s.host.waitForStderr("[basket] saved 1 items", 5000);
    const files = readdirSync(join(s.host.dataDir, "basket"));
    expect(files).toHaveLength(1);
    const saved = JSON.parse(readFileSync(join(s.host.dataDir, "basket", files[0]), "utf8"));
    expect(saved.paths).toEqual([join(folder, "web", "node_modules")]);
  }, 60000);
});
