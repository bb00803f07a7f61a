// A mounted volume inside a scanned folder is not a link: its row carries no link badge, while a
// relative link to a folder still reads "捷徑資料夾".
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { closeScanned, openScanned, pageIpc, shotPath, type Scanned } from "./harness";

let fixture = "";
let mounted = false;
let scanned: Scanned | undefined;

beforeAll(async () => {
  fixture = mkdtempSync(join(tmpdir(), "kv-e2e-mounts-"));
  mkdirSync(join(fixture, "sub"));
  writeFileSync(join(fixture, "sub", "a.txt"), "a");
  symlinkSync("sub", join(fixture, "rel"));
  mkdirSync(join(fixture, "vol"));
  try {
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=1m", "kvtest", join(fixture, "vol")], { stdio: "ignore" });
    writeFileSync(join(fixture, "vol", "b.txt"), "b");
    mounted = true;
  } catch {
    // mounting is refused here; the test skips
  }
  if (mounted) scanned = await openScanned(fixture);
}, 60000);

afterAll(async () => {
  if (mounted) execFileSync("umount", ["-l", join(fixture, "vol")], { stdio: "ignore" });
  await closeScanned(scanned, fixture);
}, 20000);

describe("mount points in a scan", () => {
  it("shows no link badge on a mounted volume and keeps it on a relative link", async ({ skip }) => {
    if (!mounted) skip("mounting a tmpfs is refused here");
    if (scanned!.skipped) skip(scanned!.skipped);
    const page = scanned!.browser.page;
    const row = (name: string) => page.locator(".folder-list [role=row]").filter({ hasText: name });
    await row("vol").waitFor();
    expect(await row("rel").locator(".badge").allTextContents()).toEqual(["捷徑資料夾"]);
    await expect.poll(() => row("vol").locator(".badge").count()).toBe(0);
    const reply = await pageIpc(page, "children", { id: 0, sort: "name", desc: false, offset: 0, limit: 10 });
    const rows = JSON.parse(reply.text).rows as { name: string; reparse: boolean; mount: boolean }[];
    const by = Object.fromEntries(rows.map((r) => [r.name, r]));
    expect(by.vol).toMatchObject({ reparse: true, mount: true });
    expect(by.rel).toMatchObject({ reparse: true, mount: false });
    expect(by.sub).toMatchObject({ reparse: false, mount: false });
    await page.screenshot({ path: shotPath("mounts-badges.png") });
  });
});
