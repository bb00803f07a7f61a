// The duplicates page in a real browser over a scanned fixture: identical files with automatic ticking
// and the hard-link merge, identical folders with their differing path parts, and similar folders with
// the side-by-side comparison.
import { randomBytes } from "node:crypto";
import { copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { closeScanned, openScanned, shotPath, type Scanned } from "./harness";

let opened: Scanned | undefined;
let folder = "";
let revealLog = "";
let skipped = "";

const MIB = 1024 * 1024;

function buildFixture(): string {
  const root = mkdtempSync(join(tmpdir(), "kv-e2e-dupes-"));
  const dirs = ["a", "b", "longer-name", "tool/node_modules/pkg", "x/album", "proj/src"];
  for (const d of dirs) mkdirSync(join(root, d), { recursive: true });
  // Three copies the user owns, with different ages, and one a development tool keeps.
  const movie = randomBytes(5 * MIB);
  const at = [1_600_000_000, 1_700_000_000, 1_650_000_000];
  ["a", "b", "longer-name"].forEach((d, i) => {
    writeFileSync(join(root, d, "movie.bin"), movie);
    utimesSync(join(root, d, "movie.bin"), at[i], at[i]);
  });
  writeFileSync(join(root, "tool/node_modules/pkg/movie.bin"), movie);
  // A folder copied whole: the identical-folders pair.
  for (const n of ["one.jpg", "two.jpg"]) writeFileSync(join(root, "x/album", n), randomBytes(700 * 1024));
  mkdirSync(join(root, "y"));
  cpSync(join(root, "x/album"), join(root, "y/album"), { recursive: true });
  // Something beside the copy keeps x and y themselves apart.
  writeFileSync(join(root, "y/readme.txt"), "copied from x\n");
  // A project copied and then changed: the similar-folders pair.
  for (const [n, size] of [["a.dat", 4], ["b.dat", 4], ["c.dat", 3]] as const) writeFileSync(join(root, "proj/src", n), randomBytes(size * MIB));
  writeFileSync(join(root, "proj/notes.txt"), "first draft\n");
  cpSync(join(root, "proj"), join(root, "proj-v2"), { recursive: true });
  writeFileSync(join(root, "proj-v2/notes.txt"), "second draft, longer\n");
  writeFileSync(join(root, "proj-v2/extra.dat"), randomBytes(MIB));
  copyFileSync(join(root, "proj/notes.txt"), join(root, "proj/notes-old.txt"));
  return root;
}

const page = () => opened!.browser.page;
const state = <T = any>(pick: string) => page().evaluate((p) => (window as any).__dmk.state()[p], pick) as Promise<T>;
const setStore = (patch: Record<string, unknown>) => page().evaluate((p) => (window as any).__dmk.set(p), patch);
const sub = (name: string) => page().getByRole("tablist", { name: "找什麼" }).getByRole("tab", { name });

beforeAll(async () => {
  folder = buildFixture();
  revealLog = join(folder, "..", `${folder.split("/").pop()}-reveal.log`);
  opened = await openScanned(folder, [], { KORVELUND_TEST_REVEAL_LOG: revealLog, KORVELUND_TEST_SIMFOLDERS_PAUSE_MS: "400" });
  skipped = opened.skipped;
}, 60000);

afterAll(async () => {
  await closeScanned(opened, folder);
  if (revealLog) rmSync(revealLog, { force: true });
}, 20000);

describe("duplicates page", () => {
  it("finds identical files, ticks the extra copies and merges a group in advanced mode", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await page().locator(".tabbar [role=tab]", { hasText: "重複檔案" }).click();
    expect(await page().getByRole("tablist", { name: "找什麼" }).locator("[role=tab]").allTextContents()).toEqual(
      expect.arrayContaining(["完全相同的檔案", "重複的資料夾", "相似的資料夾"]),
    );
    const view = page().locator("[data-sub=same]");
    await expect.poll(() => view.locator(".dp-note").textContent()).toContain("找出內容完全相同的檔案");

    // Hold the first status reply back, so the page shows its running state before the result.
    let held = true;
    await page().route("**/ipc/dupes_status", async (route) => {
      if (held) {
        held = false;
        await new Promise((r) => setTimeout(r, 600));
      }
      await route.continue();
    });
    await view.getByRole("button", { name: "開始找重複檔案" }).click();
    await expect.poll(() => view.locator(".dp-line").textContent()).toContain("第 1 步：快速比對檔案開頭和結尾");
    await expect.poll(() => view.getByRole("button", { name: "停止" }).count()).toBe(1);
    await page().screenshot({ path: shotPath("dupes-same-running.png") });

    await expect.poll(() => view.locator(".dp-big").textContent(), { timeout: 15000 }).toMatch(/^刪掉多餘的可以省下 /);
    await page().unroute("**/ipc/dupes_status");
    const movie = view.locator(".dp-card[data-group='movie.bin']");
    await expect.poll(() => movie.locator(".dp-card-head").textContent()).toContain("4 份 × 5.0 MB（其中 1 份是程式需要的）");
    await expect.poll(() => movie.locator(".dp-card-head").textContent()).toContain("可省 10.0 MB");
    // The largest group is open; the copy a tool keeps is locked and cannot be ticked in simple mode.
    const locked = movie.locator(".dp-row.dp-locked");
    await expect.poll(() => locked.locator(".dp-path").textContent()).toBe(`${folder}/tool/node_modules/pkg/movie.bin`);
    await expect.poll(() => locked.getAttribute("title")).toBe("程式需要的副本：開發工具的快取或套件");
    expect(await locked.locator("input").isDisabled()).toBe(true);
    await expect.poll(() => view.getByRole("button", { name: "合併成一份" }).count()).toBe(0);

    await view.getByRole("button", { name: "保留最新的" }).click();
    const tagOf = (d: string) => movie.locator(".dp-row", { hasText: `${folder}/${d}/movie.bin` }).locator(".dp-tag").textContent();
    expect(await tagOf("b")).toBe("保留");
    expect(await tagOf("a")).toBe("多餘的");
    expect(await tagOf("longer-name")).toBe("多餘的");
    await page().screenshot({ path: shotPath("dupes-same-ticked.png") });
    await view.getByRole("button", { name: "把勾選的 5 個（21.0 MB）加入清理籃" }).click();
    await expect.poll(() => state<number[]>("basket").then((b) => b.length)).toBe(5);
    await expect.poll(() => page().locator(".toast-text").textContent()).toBe("已加入清理籃（5 項）");

    // Marking the ticked copies to keep takes them out of the basket and shows the mark on their rows.
    await view.getByRole("button", { name: "標記為保留" }).click();
    await expect.poll(() => page().locator(".toast-text").textContent()).toMatch(/（已從清理籃拿出 5 項）$/);
    await expect.poll(() => movie.locator(".dp-row", { hasText: "/a/movie.bin" }).locator(".tag-badge").textContent()).toBe("保留");
    await expect.poll(() => state<number[]>("basket")).toEqual([]);
    await view.getByRole("button", { name: "取消保留" }).click();
    await expect.poll(() => movie.locator(".tag-badge").count()).toBe(0);

    await setStore({ mode: "advanced" });
    expect(await locked.locator("input").isDisabled()).toBe(false);
    await movie.getByRole("button", { name: "合併成一份" }).click();
    const dialog = page().getByRole("dialog");
    await expect.poll(() => dialog.locator(".modal-title").textContent()).toBe("要把 3 份合併成一份嗎？");
    await expect.poll(() => dialog.textContent()).toContain(`保留：${folder}/a/movie.bin`);
    await expect.poll(() => page().evaluate(() => document.activeElement?.textContent)).toBe("取消");
    await page().screenshot({ path: shotPath("dupes-merge-dialog.png") });
    await dialog.getByRole("button", { name: "合併成一份" }).click();
    await expect.poll(() => page().locator(".toast-text").textContent()).toBe("已把 2 份合併成一份（檔案都還在）");
    await expect.poll(() => dialog.count()).toBe(0);
    const inodes = new Set(["a", "b", "longer-name"].map((d) => statSync(join(folder, d, "movie.bin")).ino));
    expect(inodes.size).toBe(1);
    expect(statSync(join(folder, "tool/node_modules/pkg/movie.bin")).nlink).toBe(1);
    await setStore({ mode: "simple" });
  }, 60000);

  it("shows the copied folder's pair with the differing path parts marked", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await sub("重複的資料夾").click();
    const view = page().locator("[data-sub=dupfolders]");
    await view.getByRole("button", { name: "開始找重複的資料夾" }).click();
    // The album pair, the two project "src" folders, and the folders a, b and longer-name holding one movie each.
    await expect.poll(() => view.locator(".dp-big").textContent(), { timeout: 15000 }).toBe("每組只留一份可以省下 22.4 MB");
    await expect.poll(() => view.locator(".dp-summary .muted").textContent()).toMatch(/^3 組完全相同的資料夾 · 用了 \d+\.\d 秒$/);
    const group = view.locator(".dp-card").filter({ hasText: "album" });
    await expect.poll(() => group.locator(".dp-card-head").textContent()).toContain("2 份相同的資料夾");
    expect(await group.locator(".dp-diff").allTextContents()).toEqual(["x", "y"]);
    expect(await group.locator(".dp-same").allTextContents()).toEqual([`${folder}/`, "/album", `${folder}/`, "/album"]);
    await expect.poll(() => group.locator(".dp-path").first().getAttribute("title")).toBe(`${folder}/x/album`);
    await expect.poll(() => view.getByRole("button", { name: "重新找" }).count()).toBe(1);
    await group.getByRole("button", { name: "在檔案管理員中顯示" }).first().click();
    await expect.poll(() => (existsSync(revealLog) ? readFileSync(revealLog, "utf8") : "")).toContain(`${folder}/x/album`);
    await page().screenshot({ path: shotPath("dupes-folders.png") });
  }, 40000);

  it("pairs the changed copy of a project and compares its two sides", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await sub("相似的資料夾").click();
    const view = page().locator("[data-sub=folders]");
    await expect.poll(() => view.locator(".dp-note").last().textContent()).toContain("按「開始找相似的資料夾」");
    await view.getByRole("button", { name: "開始找相似的資料夾" }).click();
    await expect.poll(() => view.locator(".dp-line").textContent()).toMatch(/^第 [12] 步/);
    await expect.poll(() => view.locator(".dp-line").textContent()).toContain(" · 可以先去看別的分頁");
    await expect.poll(() => view.locator(".dp-big").textContent(), { timeout: 15000 }).toBe("1 對相似的資料夾");
    const card = view.locator(".dp-pair");
    await expect.poll(() => card.locator(".dp-pair-paths").textContent()).toBe(`A　${folder}/projB　${folder}/proj-v2`);
    await card.getByRole("button", { name: "並排比較" }).click();
    const tabs = card.getByRole("tablist", { name: "比較結果" });
    await expect.poll(() => tabs.locator("[role=tab]").allTextContents()).toEqual([
      "只在 A 1 個檔案 · 12 B",
      "只在 B 1 個檔案 · 1.0 MB",
      "兩邊不同 1 個檔案 · 21 B",
      "兩邊相同 3 個檔案 · 11.0 MB",
    ]);
    expect(await card.locator(".dp-compare-files li").allTextContents()).toEqual(["notes-old.txt12 B"]);
    await tabs.getByRole("tab", { name: /^兩邊相同/ }).click();
    expect(await card.locator(".dp-compare-files .path-text").allTextContents()).toEqual(["src/a.dat", "src/b.dat", "src/c.dat"]);
    await page().screenshot({ path: shotPath("dupes-similar-folders.png") });
    await card.getByRole("button", { name: "收起" }).click();
    await expect.poll(() => card.locator(".dp-compare").count()).toBe(0);
    await expect.poll(() => state("dupesSub")).toBe("folders");
  }, 40000);
});
