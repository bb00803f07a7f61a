// Tags in a real browser: keep marks set from the context menu on items in the basket, their undo, and
// the "my marks" dialog with a mark outside the scan that can still be revealed and removed.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { closeScanned, openBrowser, pageIpc, scanIntoExplore, shotPath, startHost, type Scanned } from "./harness";

let s: Scanned | undefined;
let folder = "";
let revealLog = "";

const page = () => s!.browser.page;
const state = () => page().evaluate(() => (window as any).__dmk.state());
const listRow = (name: string) => page().locator(".list-body .list-row").filter({ has: page().getByText(name, { exact: true }) });

async function setTagFromMenu(row: string, entry: string) {
  await listRow(row).click({ button: "right" });
  await page().locator(".context-menu").getByRole("menuitem", { name: entry }).click();
}

async function idOf(path: string): Promise<number> {
  const r = await pageIpc(page(), "id_of_path", { path });
  return JSON.parse(r.text);
}

beforeAll(async () => {
  folder = mkdtempSync(join(tmpdir(), "kv-e2e-tags-"));
  for (const n of ["alpha", "beta", "gamma", "delta"]) {
    mkdirSync(join(folder, n));
    writeFileSync(join(folder, n, "f.bin"), Buffer.alloc(1000 * (n.length + 1)));
  }
  revealLog = join(folder, "..", `${folder.split("/").pop()}-reveal.log`);
  // A mark stored by an earlier session for a path this scan does not cover.
  const host = await startHost([], { KORVELUND_TEST_REVEAL_LOG: revealLog });
  writeFileSync(
    join(host.dataDir, "tags.json"),
    JSON.stringify({ list: [{ path: "/srv/elsewhere/old-project", kind: 1, added: 1700000000 }] }),
  );
  const browser = await openBrowser();
  await browser.context.addInitScript(() => localStorage.setItem("dmk.onboarded", "1"));
  await browser.page.goto(host.url);
  await browser.page.locator(".topbar").waitFor();
  s = { host, browser, skipped: "" };
  s.skipped = await scanIntoExplore(browser.page, folder);
}, 60000);

afterAll(async () => {
  await closeScanned(s, folder);
  rmSync(revealLog, { force: true });
}, 20000);

describe("keep marks", () => {
  it("marking basket items as kept takes them out; undo puts them back and clears the mark", async (ctx) => {
    if (s!.skipped) ctx.skip(s!.skipped);
    const ids = [await idOf(join(folder, "alpha")), await idOf(join(folder, "beta")), await idOf(join(folder, "gamma"))];
    await page().evaluate((ids) => (window as any).__dmk.set({ basket: ids }), ids);
    await listRow("alpha").click();
    await listRow("beta").click({ modifiers: ["Control"] });
    await listRow("gamma").click({ modifiers: ["Control"] });
    await setTagFromMenu("gamma", "標記為保留");
    await expect.poll(() => page().locator(".toast-text").textContent()).toBe("已標記保留：3 項（已從清理籃拿出 3 項）");
    expect((await state()).basket).toEqual([]);
    await expect.poll(() => listRow("alpha").locator(".tag-badge").textContent()).toBe("保留");
    await expect.poll(() => listRow("delta").locator(".tag-badge").count()).toBe(0);
    await page().screenshot({ path: shotPath("tags-kept.png") });

    await page().locator(".toast").getByRole("button", { name: "復原" }).click();
    expect((await state()).basket).toEqual(ids);
    await expect.poll(() => page().locator(".list-body .tag-badge").count()).toBe(0);
    const list = JSON.parse((await pageIpc(page(), "tag_list")).text);
    expect(list.map((t: any) => t.path)).toEqual(["/srv/elsewhere/old-project"]);
  });
});

describe("my marks dialog", () => {
  it("lists a mark outside the scan, reveals its folder, and removes it with an undo", async (ctx) => {
    if (s!.skipped) ctx.skip(s!.skipped);
    await setTagFromMenu("delta", "標記為待檢視");
    await page().getByRole("button", { name: "設定" }).click();
    await page().getByRole("dialog").getByRole("button", { name: "查看我的標記" }).click();
    const dlg = page().getByRole("dialog");
    await expect.poll(() => dlg.getByRole("radio").allTextContents()).toEqual(["保留（1）", "待檢視（1）"]);
    const row = dlg.locator(".tag-row");
    expect(await row.locator("b").allTextContents()).toEqual(["old-project"]);
    await expect.poll(() => row.locator(".tag-where").getAttribute("title")).toBe("/srv/elsewhere/old-project");
    await expect.poll(() => row.locator(".tag-size").textContent()).toBe("不在這次掃描範圍");
    await page().screenshot({ path: shotPath("tags-dialog.png") });

    await row.getByRole("button", { name: "開啟所在資料夾" }).click();
    await expect.poll(() => (existsSync(revealLog) ? readFileSync(revealLog, "utf8") : "")).toBe("reveal file:///srv/elsewhere/old-project\n");

    await row.getByRole("button", { name: "取消保留" }).click();
    await expect.poll(() => page().locator(".toast-text").textContent()).toBe("已取消保留：old-project");
    await expect.poll(() => dlg.textContent()).toContain("沒有這種標記。");
    await page().locator(".toast").getByRole("button", { name: "復原" }).click();
    await expect.poll(() => dlg.locator(".tag-row b").allTextContents()).toEqual(["old-project"]);

    await dlg.getByRole("radio", { name: "待檢視（1）" }).click();
    expect(await dlg.locator(".tag-row b").allTextContents()).toEqual(["delta"]);
    expect(await dlg.locator(".tag-size").textContent()).not.toBe("不在這次掃描範圍");
    await page().keyboard.press("Escape");
    await expect.poll(() => dlg.count()).toBe(0);
  });
});
