// The space map in a real browser against the real router, on a scanned fixture folder: it draws,
// hovering a folder's tile shows its path and size, a click selects the folder and a double click enters it.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openBrowser, pageIpc, scanIntoExplore, shotPath, startHost, type Browser, type Host } from "./harness";

let host: Host;
let browser: Browser;
let folder = "";
let skipped = "";

interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
  node: number;
  name: string;
  kind: number;
  size: number;
}

function buildFixture(): string {
  const root = mkdtempSync(join(tmpdir(), "kv-e2e-treemap-"));
  const file = (rel: string, size: number) => writeFileSync(join(root, rel), Buffer.alloc(size, 1));
  for (const d of ["big", "mid", "small"]) mkdirSync(join(root, d));
  file("big/one.bin", 400000);
  file("big/two.bin", 200000);
  file("mid/three.bin", 150000);
  file("small/four.bin", 20000);
  file("loose.txt", 5000);
  return root;
}

const page = () => browser.page;
const state = <T = any>(pick: string) => page().evaluate((p) => (window as any).__dmk.state()[p], pick) as Promise<T>;
const listNames = () => page().locator(".list-body .list-row:not(.placeholder) .name-text").allTextContents();
const listRow = (name: string) => page().locator(".list-body .list-row").filter({ has: page().getByText(name, { exact: true }) });

const ipc = (name: string, args: unknown = {}): Promise<any> => pageIpc(page(), name, args);

// The innermost record under a point, as the page decides it: the last one that holds it.
function innermost(rects: Rect[], x: number, y: number): Rect | null {
  for (let i = rects.length - 1; i >= 0; i--) {
    const r = rects[i];
    if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) return r;
  }
  return null;
}

// A point (in page coordinates) where the map answers with the named folder itself, not a tile inside it.
async function pointOn(name: string): Promise<{ x: number; y: number; rect: Rect }> {
  await page().waitForFunction(() => ((window as any).__dmk.perf?.rects ?? 0) > 0 && (window as any).__dmk.treemapBox);
  const { rects, box } = await page().evaluate(() => ({
    rects: (window as any).__dmk.treemapRects as Rect[],
    box: (window as any).__dmk.treemapBox as { x: number; y: number },
  }));
  const rect = rects.filter((r) => r.name === name && (r.kind === 1 || r.kind === 3))[0];
  expect(rect, `no folder record named ${name}`).toBeTruthy();
  // A frame answers only on its header strip, so the whole record is searched, and the middle hit taken.
  const hits: { x: number; y: number }[] = [];
  for (let y = Math.ceil(rect.y) + 0.5; y < rect.y + rect.h; y += 2)
    for (let x = Math.ceil(rect.x) + 0.5; x < rect.x + rect.w; x += 2) if (innermost(rects, x, y) === rect) hits.push({ x, y });
  if (hits.length > 0) {
    const p = hits[Math.floor(hits.length / 2)];
    return { x: box.x + p.x, y: box.y + p.y, rect };
  }
  throw new Error(`no point answers with ${name}`);
}

function sizeText(bytes: number): string {
  return `${(bytes / 1024).toFixed(1)} KB`;
}

beforeAll(async () => {
  folder = buildFixture();
  host = await startHost();
  browser = await openBrowser();
  await browser.context.addInitScript(() => localStorage.setItem("dmk.onboarded", "1"));
  await browser.page.goto(host.url);
  await browser.page.locator(".topbar").waitFor();

  skipped = await scanIntoExplore(page(), folder);
}, 60000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
}, 20000);

describe("space map", () => {
  it("draws, names the largest folder on hover, selects it on click and enters it on double click", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    await expect.poll(listNames).toContain("big");
    const bigId = JSON.parse((await ipc("id_of_path", { path: `${folder}/big` })).text);
    const { x, y, rect } = await pointOn("big");
    expect(rect.node).toBe(bigId);
    // big outweighs every other record at the root.
    const rects = await page().evaluate(() => (window as any).__dmk.treemapRects as Rect[]);
    for (const r of rects) if (r.node !== bigId && r.name !== "one.bin" && r.name !== "two.bin") expect(r.size).toBeLessThan(rect.size);

    await page().mouse.move(x, y);
    const tip = page().locator(".treemap-tooltip");
    await expect.poll(() => tip.locator(".treemap-tooltip-title").textContent()).toBe(`${folder}/big`);
    await expect.poll(() => tip.locator("dd").first().textContent()).toBe(sizeText(rect.size));
    await page().screenshot({ path: shotPath("treemap-hover.png") });

    await page().mouse.click(x, y);
    await expect.poll(() => state("selected")).toBe(bigId);
    await expect.poll(() => listRow("big").getAttribute("aria-selected")).toBe("true");
    await expect.poll(() => page().locator(".list-body .list-row[aria-selected='true']").count()).toBe(1);

    await page().mouse.dblclick(x, y);
    await expect.poll(() => state("current")).toBe(bigId);
    await expect.poll(listNames).toEqual(["one.bin", "two.bin"]);
    await expect.poll(() => page().locator(".crumbs .crumb").last().textContent()).toBe("big");
    // The map follows into the folder.
    await expect.poll(() => page().evaluate(() => ((window as any).__dmk.treemapRects as Rect[]).map((r) => r.name).sort())).toContain("one.bin");
  });
});
