// Export in a real browser with a default export folder (no save dialog): the map tab's "匯出…" writes
// each format and reports where; openpyxl reads the workbook; the HTML report opens in headless chromium
// on its own, light and dark; "複製" and Ctrl+C put the rows on the (test hook) clipboard.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { closeScanned, openScanned, pageIpc, shotPath, type Scanned } from "./harness";

let s: Scanned;
let folder = "";
let outDir = "";
let clip = "";

const page = () => s.browser.page;

beforeAll(async () => {
  folder = mkdtempSync(join(tmpdir(), "kv-e2e-export-"));
  for (const d of ["photos", "music"]) mkdirSync(join(folder, d));
  writeFileSync(join(folder, "photos", "a.jpg"), Buffer.alloc(300000, 1));
  writeFileSync(join(folder, "music", "b.mp3"), Buffer.alloc(120000, 1));
  writeFileSync(join(folder, "notes.txt"), Buffer.alloc(5000, 1));
  outDir = mkdtempSync(join(tmpdir(), "kv-e2e-export-out-"));
  clip = join(outDir, "clipboard.txt");
  s = await openScanned(folder, ["--export-dir", `${outDir}/`], { KORVELUND_TEST_CLIPBOARD: clip });
}, 60000);

afterAll(async () => {
  await closeScanned(s, folder);
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

async function exportAs(title: string): Promise<string> {
  await page().getByRole("button", { name: "匯出…" }).click();
  const dialog = page().getByRole("dialog");
  await dialog.getByRole("heading", { name: `匯出「${basename(folder)}」` }).waitFor();
  await dialog.getByRole("button", { name: new RegExp(title) }).click();
  await dialog.getByRole("heading", { name: "已匯出" }).waitFor({ timeout: 10000 });
  const text = (await dialog.textContent()) ?? "";
  expect(text).toContain("3 筆存到：");
  const path = (await dialog.locator("code").textContent())!;
  await dialog.getByRole("button", { name: "完成" }).click();
  await dialog.waitFor({ state: "detached" });
  return path;
}

describe("export", () => {
  it("writes a workbook that openpyxl reads", async (ctx) => {
    if (s.skipped) return ctx.skip(s.skipped);
    const path = await exportAs("Excel 活頁簿");
    expect(path.startsWith(`${outDir}/Korvelund-${basename(folder)}-`)).toBe(true);
    expect(path.endsWith(".xlsx")).toBe(true);
    const out = execFileSync("/usr/bin/python3", [
      "-c",
      "import sys, openpyxl\nws = openpyxl.load_workbook(sys.argv[1]).active\nfor r in ws.iter_rows(values_only=True): print('\\t'.join('' if v is None else str(v) for v in r))",
      path,
    ]).toString();
    expect(out).toContain("名稱");
    for (const name of ["photos", "music", "notes.txt"]) expect(out).toContain(name);
  });

  it("writes a CSV file", async (ctx) => {
    if (s.skipped) return ctx.skip(s.skipped);
    const path = await exportAs("CSV 文字表格");
    const text = readFileSync(path, "utf8");
    expect(text).toContain("photos");
    expect(text.split(/\r?\n/).filter((l) => l !== "").length).toBeGreaterThanOrEqual(4);
  });

  it("writes an HTML report that stands alone, in light and dark", async (ctx) => {
    if (s.skipped) return ctx.skip(s.skipped);
    const path = await exportAs("HTML 報告");
    expect(existsSync(path)).toBe(true);
    const report = await s.browser.context.newPage();
    const requests: string[] = [];
    report.on("request", (r) => requests.push(r.url()));
    await report.goto(`file://${path}`);
    expect(await report.title()).toBe(`空間報告：${folder}`);
    await expect.poll(() => report.locator(".card").count()).toBe(4);
    const top = report.locator("section", { has: report.getByRole("heading", { name: "前 20 大資料夾" }) });
    await expect.poll(() => top.locator("tr", { hasText: "photos" }).count()).toBe(1);
    await expect.poll(() => top.locator("tr", { hasText: "music" }).count()).toBe(1);
    await report.screenshot({ path: shotPath("export-report.png"), fullPage: true });
    const bg = () => report.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const light = await bg();
    await report.emulateMedia({ colorScheme: "dark" });
    const dark = await bg();
    expect(dark).not.toBe(light);
    expect(dark).toBe("rgb(26, 26, 24)");
    await report.screenshot({ path: shotPath("export-report-dark.png"), fullPage: true });
    expect(requests).toEqual([`file://${path}`]);
    await report.close();
  });

  it("copies rows from the context menu and with Ctrl+C", async (ctx) => {
    if (s.skipped) return ctx.skip(s.skipped);
    const row = page().locator(".list-body .list-row").filter({ has: page().getByText("photos", { exact: true }) });
    await row.click({ button: "right" });
    await page().getByRole("menuitem", { name: /複製/ }).first().click();
    await page().getByText("已複製 1 列（含表頭，貼到 Excel 會分欄）").waitFor();
    const lines = readFileSync(clip, "utf8").split("\r\n");
    // A byte column spreads into the size, its unit and the exact bytes.
    expect(lines[0].split("\t")).toEqual(["名稱", "類型", "大小", "單位", "大小（位元組）", "檔案數", "修改日期", "路徑"]);
    expect(lines[1].startsWith("photos\t")).toBe(true);

    writeFileSync(clip, "");
    const music = page().locator(".list-body .list-row").filter({ has: page().getByText("music", { exact: true }) });
    await music.click();
    // Ctrl+C copies the selection, so the click must have landed first.
    const selectedName = async () => {
      const id = await page().evaluate(() => (window as any).__dmk.state().selected);
      return id === null ? null : JSON.parse((await pageIpc(page(), "node_info", { id })).text).name;
    };
    await expect.poll(selectedName).toBe("music");
    await page().keyboard.press("Control+c");
    await expect.poll(() => readFileSync(clip, "utf8")).toContain("music\t");
  });
});
