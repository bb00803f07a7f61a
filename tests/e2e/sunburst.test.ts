// The ring shape of the space map in a real browser on a scanned fixture: the switch shows the rings and
// is kept across a reload, hovering names an arc, the keyboard moves along a ring, enters a folder, and
// the centre disc goes back up. Also the command's argument errors through the test host.
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { closeScanned, openScanned, pageIpc, scanIntoExplore, shotPath, type Scanned } from "./harness";

let s: Scanned;
let folder = "";

function buildFixture(): string {
  const root = mkdtempSync(join(tmpdir(), "kv-e2e-sunburst-"));
  const file = (rel: string, size: number) => writeFileSync(join(root, rel), Buffer.alloc(size, 1));
  for (const d of ["big", "mid", "small"]) mkdirSync(join(root, d));
  file("big/one.mp4", 400000);
  file("big/two.jpg", 200000);
  file("mid/three.bin", 150000);
  file("small/four.txt", 40000);
  file("loose.txt", 30000);
  return root;
}

const page = () => s.browser.page;
const state = <T = any>(pick: string) => page().evaluate((p) => (window as any).__dmk.state()[p], pick) as Promise<T>;
const arcCount = () => page().evaluate(() => ((window as any).__dmk.sunburstArcs?.() ?? 0) as number);
const svg = () => page().locator("svg.sunburst-svg");

beforeAll(async () => {
  folder = buildFixture();
  s = await openScanned(folder);
}, 60000);

afterAll(async () => closeScanned(s, folder));

describe("sunburst view", () => {
  it("shows the rings from the shape switch and keeps the shape over a reload", async (ctx) => {
    if (s.skipped) return ctx.skip(s.skipped);
    await page().getByRole("radio", { name: "環狀" }).click();
    await page().waitForFunction(() => (window as any).__dmk.sunburstArcs?.() > 0);
    expect(await page().evaluate(() => localStorage.getItem("dmk.mapKind"))).toBe("sunburst");
    await expect.poll(() => page().locator("path.sunburst-arc").count()).toBeGreaterThan(3);
    await page().screenshot({ path: shotPath("sunburst.png") });

    await page().reload();
    await page().locator(".topbar").waitFor();
    expect(await scanIntoExplore(page(), folder, 30000, 2)).toBe("");
    await page().waitForFunction(() => (window as any).__dmk.sunburstArcs?.() > 0);
    await expect.poll(() => page().getByRole("radio", { name: "環狀" }).getAttribute("aria-checked")).toBe("true");
  });

  it("names the arc under the pointer", async (ctx) => {
    if (s.skipped) return ctx.skip(s.skipped);
    // A point over the arc, found the way the pointer would: what the page draws there.
    const at = await page().evaluate(() => {
      const r = document.querySelector("svg.sunburst-svg")!.getBoundingClientRect();
      for (let y = r.top; y < r.bottom; y += 3)
        for (let x = r.left; x < r.right; x += 3) {
          const el = document.elementFromPoint(x, y);
          if (el?.getAttribute("aria-label")?.startsWith("big ")) return { x, y };
        }
      return null;
    });
    expect(at).not.toBeNull();
    await page().mouse.move(at!.x, at!.y);
    await expect.poll(() => page().locator(".sunburst-tooltip").textContent()).toContain("big");
    await expect.poll(() => page().locator(".sunburst-tooltip").textContent()).toContain("資料夾（雙擊進入）");
  });

  it("moves along a ring with the arrows, enters with Enter and goes up from the centre", async (ctx) => {
    if (s.skipped) return ctx.skip(s.skipped);
    await expect.poll(() => state("current")).toBe(0);
    await svg().focus();
    await expect.poll(() => svg().getAttribute("aria-activedescendant")).toBe("sb-arc-0");
    // Four items in the first ring: big, mid, small, loose.txt; ArrowLeft from the first wraps to the last.
    await page().keyboard.press("ArrowLeft");
    await expect.poll(() => svg().getAttribute("aria-activedescendant")).toBe("sb-arc-3");
    await page().keyboard.press("ArrowRight");
    await expect.poll(() => svg().getAttribute("aria-activedescendant")).toBe("sb-arc-0");
    // Arc 0 is the largest child, "big": Enter goes into it.
    await expect.poll(() => page().locator("#sb-arc-0").getAttribute("aria-label")).toMatch(/^big /);
    await page().keyboard.press("Enter");
    await expect.poll(() => state<number>("current")).not.toBe(0);
    await expect.poll(() => page().locator("#sb-arc-0").getAttribute("aria-label")).toMatch(/^one\.mp4 /);

    const box = (await svg().boundingBox())!;
    await page().mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await expect.poll(() => state<number>("current")).toBe(0);
  });

  it("answers the command's argument errors", async (ctx) => {
    if (s.skipped) return ctx.skip(s.skipped);
    const nodes = JSON.parse((await pageIpc(page(), "node_info", { id: 0 })).text);
    const count = nodes.files + nodes.dirs + 1;
    const cases: [unknown, string][] = [
      [{ id: count, depth: 4, metric: "size" }, "找不到這個資料夾"],
      [{ id: 0, depth: 256, metric: "size" }, "invalid args `depth` for command `sunburst`: invalid value: integer `256`, expected u8"],
      [{ id: 0, depth: 4 }, "command sunburst missing required key metric"],
    ];
    for (const [args, text] of cases) {
      const r = await pageIpc(page(), "sunburst", args);
      expect(r.ok).toBe(false);
      expect(r.text).toContain(text);
    }
  });
});
