// Moving folders in a real browser: a loop-mounted ext4 image stands for the second fixed drive. The
// move there and back from the context menu, a plan with no room, a plan for a file, and the history
// dialog's restore from the trash and move back.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openBrowser, pageIpc, scanIntoExplore, shotPath, startHost, type Browser, type Host } from "./harness";

let host: Host;
let browser: Browser;
let folder = "";
let disk = "";
let mnt = "";
let mounted = false;
let skipped = "";

const page = () => browser.page;
const dialog = () => page().getByRole("dialog");
const listRow = (name: string) => page().locator(".list-body .list-row").filter({ has: page().getByText(name, { exact: true }) });
const toastText = () => page().locator(".toast-text").textContent();

async function idOf(path: string): Promise<number> {
  return JSON.parse((await pageIpc(page(), "id_of_path", { path })).text);
}

// A 96 MiB ext4 image mounted through a loop device; "" when this machine refuses it.
function mountImage(): string {
  disk = mkdtempSync(join(tmpdir(), "kv-e2e-disk-"));
  mnt = join(disk, "mnt");
  mkdirSync(mnt);
  try {
    execFileSync("truncate", ["-s", "96M", join(disk, "disk.img")]);
    execFileSync("mkfs.ext4", ["-q", "-F", join(disk, "disk.img")], { stdio: "pipe" });
    execFileSync("mount", ["-o", "loop", join(disk, "disk.img"), mnt], { stdio: "pipe" });
    mounted = true;
    return "";
  } catch (e) {
    return `a loop-mounted ext4 image cannot be made here: ${String(e).split("\n")[0]}`;
  }
}

function localIsoSeconds(d: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// A history entry of an earlier deletion to the trash, with the item waiting in a private home trash.
function seedTrash(dataDir: string, xdg: string): void {
  const now = new Date();
  const gone = join(folder, "gone.txt");
  mkdirSync(join(xdg, "Trash", "files"), { recursive: true });
  mkdirSync(join(xdg, "Trash", "info"));
  writeFileSync(join(xdg, "Trash", "files", "gone.txt"), "deleted earlier\n");
  writeFileSync(join(xdg, "Trash", "info", "gone.txt.trashinfo"), `[Trash Info]\nPath=${gone}\nDeletionDate=${localIsoSeconds(now)}\n`);
  const at = Math.floor(now.getTime() / 1000);
  const entry = { id: at * 1000, at, kind: "recycle", items: [{ path: gone, size: 16, ok: true }], bytes: 16, target: null, note: "1 項完成", undone: null };
  writeFileSync(join(dataDir, "history.json"), JSON.stringify({ entries: [entry] }, null, 2));
}

beforeAll(async () => {
  folder = mkdtempSync(join(tmpdir(), "kv-e2e-move-"));
  mkdirSync(join(folder, "proj", "src"), { recursive: true });
  for (let i = 0; i < 4; i++) writeFileSync(join(folder, "proj", "src", `part${i}.txt`), `line ${i}\n`.repeat(400));
  writeFileSync(join(folder, "notes.txt"), "a file, not a folder\n");
  skipped = mountImage();
  const xdg = join(folder, "..", `${folder.split("/").pop()}-xdg`);
  mkdirSync(xdg);
  host = await startHost(mounted ? ["--move-base", join(mnt, "moved")] : [], { KORVELUND_TEST_SLOW_COPY_MS: "300", XDG_DATA_HOME: xdg });
  seedTrash(host.dataDir, xdg);
  browser = await openBrowser();
  await browser.context.addInitScript(() => localStorage.setItem("dmk.onboarded", "1"));
  await page().goto(host.url);
  await page().locator(".topbar").waitFor();
  const scan = await scanIntoExplore(page(), folder);
  if (scan) skipped = scan;
}, 60000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  if (mounted) execFileSync("umount", ["-l", mnt]);
  if (disk) rmSync(disk, { recursive: true, force: true });
  if (folder) {
    rmSync(`${folder}-xdg`, { recursive: true, force: true });
    rmSync(folder, { recursive: true, force: true });
  }
}, 20000);

describe("move dialog", () => {
  it("moves a folder to the other drive and back, leaving and then removing the link", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    const dest = join(mnt, "moved", "proj");
    await listRow("proj").click({ button: "right" });
    await page().locator(".context-menu").getByRole("menuitem", { name: "搬到別顆磁碟…" }).click();
    await expect.poll(() => dialog().locator(".move-dest").textContent()).toBe(`→ ${dest}`);
    await expect.poll(() => dialog().getByRole("radio").isChecked()).toBe(true);
    await page().screenshot({ path: shotPath("move-plan.png") });
    await dialog().getByRole("button", { name: `搬到 ${mnt}` }).click();

    const line = dialog().locator(".move-progress-line");
    await expect.poll(() => line.textContent()).toMatch(/^(準備中|複製中|逐一檢查複製的檔案) · /);
    await page().keyboard.press("Escape");
    await page().keyboard.press("Enter");
    await expect.poll(() => dialog().getByRole("button", { name: "取消（還原）" }).count()).toBe(1);
    await page().screenshot({ path: shotPath("move-running.png") });

    const done = dialog().getByRole("button", { name: "完成" });
    await done.waitFor({ timeout: 20000 });
    await expect.poll(() => dialog().locator(".move-result b").first().textContent()).toBe("搬好了，原位置留了捷徑");
    expect(await dialog().locator(".move-drives td:first-child").allTextContents()).toContain(mnt);
    await page().screenshot({ path: shotPath("move-result.png") });
    await done.click();
    await expect.poll(() => dialog().count()).toBe(0);
    const toast = await toastText();
    expect(toast).toContain(`已搬到 ${dest}（`);
    expect(toast).toMatch(new RegExp(`；${mnt} 可用 [^）]+ → `));
    await expect.poll(() => listRow("proj").locator(".badge", { hasText: "捷徑" }).textContent()).toBe(`捷徑 → ${dest}`);

    await listRow("proj").click({ button: "right" });
    await page().locator(".context-menu").getByRole("menuitem", { name: "搬回來…" }).click();
    await expect.poll(() => dialog().getByRole("heading").textContent()).toBe("把資料夾搬回來");
    await dialog().getByRole("button", { name: "搬回來" }).click();
    await dialog().getByRole("button", { name: "完成" }).waitFor({ timeout: 20000 });
    await dialog().getByRole("button", { name: "完成" }).click();
    expect(await toastText()).toContain(`已搬回 ${join(folder, "proj")}（`);
    await expect.poll(() => listRow("proj").locator(".badge", { hasText: "捷徑" }).count()).toBe(0);
  }, 60000);

  it("leaves no drive chosen when no target has room, and refuses a file", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    execFileSync("fallocate", ["-l", "50M", join(mnt, "filler")]);
    try {
      await page().evaluate((id) => (window as any).__dmk.set({ dialog: { kind: "move", id } }), await idOf(join(folder, "proj")));
      await expect.poll(() => dialog().locator(".move-reason").textContent()).toMatch(/^空間不夠/);
      expect(await dialog().getByRole("radio").isDisabled()).toBe(true);
      await expect.poll(() => dialog().getByRole("radio").isChecked()).toBe(false);
      expect(await dialog().getByRole("button", { name: "搬到 另一顆磁碟" }).isDisabled()).toBe(true);
      await expect.poll(() => dialog().textContent()).toContain("搬到 另一顆磁碟 並在原位置留下捷徑");
      await page().keyboard.press("Escape");

      await page().evaluate((id) => (window as any).__dmk.set({ dialog: { kind: "move", id } }), await idOf(join(folder, "notes.txt")));
      await expect.poll(() => dialog().getByRole("alert").textContent()).toBe("只能搬資料夾。");
      await expect.poll(() => dialog().getByRole("radiogroup").count()).toBe(0);
      expect(await dialog().locator(".btn-primary").isDisabled()).toBe(true);
      await page().keyboard.press("Escape");
      await expect.poll(() => dialog().count()).toBe(0);
    } finally {
      rmSync(join(mnt, "filler"), { force: true });
    }
  });
});

describe("history dialog", () => {
  const openHistory = async () => {
    await page().getByRole("button", { name: "設定" }).click();
    await dialog().getByRole("button", { name: "查看操作紀錄" }).click();
    await dialog().getByRole("heading", { name: "操作紀錄" }).waitFor();
  };

  it("restores a trashed item and then shows the entry as undone", async () => {
    await openHistory();
    await expect.poll(() => dialog().textContent()).toContain(`都記在這台電腦上（${host.dataDir}）`);
    const row = dialog().locator(".history-row[data-kind=recycle]");
    await row.getByRole("button", { name: "從垃圾桶還原" }).click();
    await expect.poll(() => dialog().locator(".history-message").textContent()).toBe("已從垃圾桶還原 1 項");
    await expect.poll(() => row.getAttribute("class")).toContain("undone");
    await expect.poll(() => row.locator(".history-note").textContent()).toMatch(/（\d{4}\/\d\d\/\d\d \d\d:\d\d）$/);
    await expect.poll(() => row.getByRole("button").count()).toBe(0);
    await page().keyboard.press("Escape");
  });

  it("moves a moved folder back from its entry, following the job", async (ctx) => {
    if (skipped) ctx.skip(skipped);
    const id = await idOf(join(folder, "proj"));
    expect((await pageIpc(page(), "move_start", { id, drive: mnt })).ok).toBe(true);
    await expect.poll(async () => JSON.parse((await pageIpc(page(), "move_status")).text).running, { timeout: 20000 }).toBe(false);
    await openHistory();
    const row = dialog().locator(".history-row[data-kind=move]").first();
    const back = row.getByRole("button", { name: "搬回來" });
    await back.click();
    await expect.poll(() => row.locator(".move-progress-line").count()).toBe(1);
    expect(await back.isDisabled()).toBe(true);
    await page().screenshot({ path: shotPath("history-move-back.png") });
    await expect.poll(() => dialog().locator(".history-message").textContent(), { timeout: 20000 }).toBe("已搬回原位置");
    await expect.poll(() => row.getAttribute("class")).toContain("undone");
    await expect.poll(() => dialog().locator(".history-row[data-kind='move-back']").count()).toBeGreaterThan(0);
    await page().screenshot({ path: shotPath("history.png") });
  }, 40000);
});
