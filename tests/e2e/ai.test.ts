// The AI settings row tried as a new user would: against the test host with fake `claude`/`codex`
// tools in a private tool folder and a loopback stand-in for the Gemini API.
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openBrowser, shotPath, startHost, type Browser, type Host } from "./harness";

let host: Host;
let browser: Browser;
let gemini: Server;
let work: string;
const tools = () => join(work, "tools");
const geminiBodies: string[] = [];

function fakeTool(name: string) {
  const p = join(tools(), name);
  writeFileSync(
    p,
    `#!/bin/sh\necho run >> ${join(work, name + ".runs")}\n[ "$1" = --version ] && { echo '${name} 1.0.0'; exit 0; }\ncat > /dev/null\necho '{}'\n`,
  );
  chmodSync(p, 0o755);
}
const runs = (name: string) => {
  try {
    return readFileSync(join(work, name + ".runs"), "utf8").split("\n").length - 1;
  } catch {
    return 0;
  }
};

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "kv-e2e-ai-"));
  mkdirSync(tools());
  mkdirSync(join(work, "tmp"));
  gemini = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      geminiBodies.push(body);
      const answer = { answers: [{ path: "/tmp", title: "暫存資料夾", purpose: "p", delete: "d", after: "a", risk: "review" }] };
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ candidates: [{ content: { parts: [{ text: JSON.stringify(answer) }] } }] }));
    });
  });
  await new Promise<void>((r) => gemini.listen(0, "127.0.0.1", r));
  const port = (gemini.address() as { port: number }).port;
  host = await startHost([], {
    DALE_MARK_AI_CLI_DIR: tools(),
    DALE_MARK_AI_BASE_URL: `http://127.0.0.1:${port}`,
    TMPDIR: join(work, "tmp"),
    XDG_CONFIG_HOME: join(work, "config"),
  });
  browser = await openBrowser();
  await browser.context.addInitScript(() => localStorage.setItem("dmk.onboarded", "1"));
}, 40000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  await new Promise((r) => gemini?.close(r));
  rmSync(work, { recursive: true, force: true });
}, 20000);

const page = () => browser.page;
const row = () => page().locator("section.ai-row");
const sources = () => row().getByRole("radiogroup", { name: "AI 來源" }).locator(".ai-source");

async function openSettings() {
  await page().goto(host.url);
  await page().getByRole("button", { name: "設定" }).first().click();
  await row().getByRole("heading", { name: "AI 補充說明（選用）" }).waitFor();
}

describe("AI settings row", () => {
  it("without tools lists the two API sources, and on stays disabled until one is chosen", async () => {
    await openSettings();
    await expect.poll(() => sources().count()).toBe(2);
    await expect.poll(() => sources().nth(0).textContent()).toContain("Gemini（你自己的 API 金鑰） · 尚未設定金鑰");
    await expect.poll(() => sources().nth(1).textContent()).toContain("Claude（你自己的 API 金鑰） · 尚未設定金鑰");
    await expect.poll(() => row().textContent()).toContain("這台電腦沒有偵測到 Claude Code 或 Codex。");
    const on = row().getByRole("group", { name: "AI 補充說明" }).getByRole("button", { name: "開啟" });
    expect(await on.isDisabled()).toBe(true);
    await expect.poll(() => on.getAttribute("title")).toBe("先選一個來源");
    await sources().nth(0).getByRole("radio").click();
    await expect.poll(() => on.isDisabled()).toBe(false);
    await on.click();
    await expect.poll(() => on.getAttribute("aria-pressed")).toBe("true");
    // Choosing another source while AI is on keeps it on.
    await sources().nth(1).getByRole("radio").click();
    await expect.poll(() => sources().nth(1).getByRole("radio").isChecked()).toBe(true);
    await expect.poll(() => on.getAttribute("aria-pressed")).toBe("true");
  });

  it("saves a Gemini key sealed, refuses one of spaces, and tests the connection", async () => {
    await openSettings();
    const geminiRow = sources().nth(0);
    await geminiRow.getByRole("button", { name: "輸入金鑰" }).click();
    const field = row().getByLabel("API 金鑰", { exact: true });
    await expect.poll(() => field.getAttribute("type")).toBe("password");
    await expect.poll(() => field.getAttribute("autocomplete")).toBe("off");
    await expect.poll(() => field.getAttribute("spellcheck")).toBe("false");
    await field.fill("    ");
    expect(await row().getByRole("button", { name: "儲存" }).isDisabled()).toBe(true);
    await field.fill("AIza-e2e-secret");
    await row().getByRole("button", { name: "儲存" }).click();
    await expect.poll(() => row().textContent()).toContain("金鑰已加密保存（只有你在這台電腦的帳號能解開）");
    await expect.poll(() => geminiRow.textContent()).toContain("已設定金鑰");
    await expect.poll(() => geminiRow.getByRole("button", { name: "更換金鑰" }).count()).toBe(1);
    expect(readFileSync(join(host.dataDir, "ai-keys.bin")).includes("AIza-e2e-secret")).toBe(false);
    expect(host.stderr()).not.toContain("AIza-e2e-secret");

    await geminiRow.getByRole("radio").click();
    await row().getByRole("button", { name: "測試連線" }).click();
    await expect.poll(() => row().locator(".ai-message").textContent(), { timeout: 20000 }).toMatch(/^連線成功（\d+\.\d 秒）：暫存資料夾$/);
    expect(geminiBodies.at(-1)).toContain('\\"path\\": \\"/tmp\\"');
    await page().screenshot({ path: shotPath("ai-settings-row.png") });
  });

  it("shows detected tools with their version lines, and re-detects on request", async () => {
    fakeTool("claude");
    fakeTool("codex");
    await openSettings();
    await row().getByRole("button", { name: "重新偵測" }).click();
    await expect.poll(() => sources().count()).toBe(4);
    await expect.poll(() => sources().nth(0).textContent()).toContain("Claude Code（這台電腦已安裝） · claude 1.0.0");
    await expect.poll(() => sources().nth(1).textContent()).toContain("Codex（這台電腦已安裝） · codex 1.0.0");
    const before = runs("claude");
    await row().getByRole("button", { name: "重新偵測" }).click();
    await expect.poll(() => runs("claude")).toBe(before + 1);
  });
});
