// The explanation panel tried as a new user would: a rule-explained file, then an unknown folder asked
// of a fake `claude`, follow-up questions with a failed turn retried, the ten-turn limit and the
// 500-character box.
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openBrowser, pageIpc, scanIntoExplore, shotPath, startHost, type Browser, type Host } from "./harness";

let host: Host;
let browser: Browser;
let work: string;
let fixture: string;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "kv-e2e-explain-"));
  fixture = join(work, "fixture");
  for (const d of ["tools", "tmp", "fixture/proj/__pycache__", "fixture/mystery", "fixture/other"]) mkdirSync(join(work, d), { recursive: true });
  writeFileSync(join(fixture, "proj/__pycache__/m.pyc"), "x".repeat(100));
  writeFileSync(join(fixture, "mystery/data.bin"), "d".repeat(5000));
  writeFileSync(join(fixture, "other/o.txt"), "o");
  const explain = { answers: [{ path: join(fixture, "mystery"), title: "神秘資料", purpose: "存放資料", delete: "建議先確認…再決定", after: "可能遺失", risk: "review" }] };
  writeFileSync(join(work, "explain.json"), JSON.stringify({ structured_output: explain }));
  // Follow-ups: the first question holding FAIL fails once; every prompt is kept.
  writeFileSync(
    join(work, "tools/claude"),
    `#!/bin/sh
w=${work}
p=$(cat)
case "$*" in *'"answers"'*) cat $w/explain.json; exit 0;; esac
n=$(ls $w | grep -c '^prompt-')
printf '%s' "$p" > $w/prompt-$n
case "$p" in *'新問題：FAIL'*) if [ ! -e $w/failed ]; then touch $w/failed; echo boom >&2; exit 1; fi;; esac
echo '{"structured_output":{"answer":"回答'$n'"}}'
`,
  );
  chmodSync(join(work, "tools/claude"), 0o755);
  host = await startHost([], {
    DALE_MARK_AI_CLI_DIR: join(work, "tools"),
    TMPDIR: join(work, "tmp"),
    XDG_CONFIG_HOME: join(work, "config"),
  });
  browser = await openBrowser();
  await browser.context.addInitScript(() => localStorage.setItem("dmk.onboarded", "1"));
  await browser.page.goto(host.url);
  await browser.page.locator(".topbar").waitFor();
}, 40000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  rmSync(work, { recursive: true, force: true });
}, 20000);

const page = () => browser.page;
const panel = () => page().getByRole("complementary", { name: "這是什麼？" });
const idOf = async (path: string) => Number((await pageIpc(page(), "id_of_path", { path })).text);
const prompts = () => {
  let n = 0;
  while (existsSync(join(work, `prompt-${n}`))) n++;
  return n;
};
const lastPrompt = () => readFileSync(join(work, `prompt-${prompts() - 1}`), "utf8");

describe("explanation panel", () => {
  it("explains a file inside a rule-explained folder", async () => {
    const skip = await scanIntoExplore(page(), fixture);
    if (skip) return;
    expect((await pageIpc(page(), "ai_set", { enabled: true, provider: "claude-code" })).ok).toBe(true);
    const id = await idOf(join(fixture, "proj/__pycache__/m.pyc"));
    await page().evaluate((id) => (window as any).__dmk.set({ explain: id }), id);
    await expect.poll(() => panel().textContent()).toContain(`「m.pyc」位於這個資料夾裡：${join(fixture, "proj/__pycache__")}`);
    await expect.poll(() => panel().textContent()).toContain("本機規則");
    await panel().getByRole("button", { name: "關閉" }).click();
    await expect.poll(() => panel().count()).toBe(0);
  });

  it("asks the AI about an unknown folder from the context menu, then answers follow-ups", async () => {
    await page().locator(".list-body .list-row").filter({ has: page().getByText("mystery", { exact: true }) }).click({ button: "right" });
    await page().getByText("這是什麼？能刪嗎？", { exact: true }).click();
    await expect.poll(() => panel().textContent()).toContain("不確定這是什麼");
    const ask = panel().getByRole("button", { name: "問 AI（Claude Code）" });
    await ask.click();
    await expect.poll(() => panel().textContent(), { timeout: 20000 }).toContain("AI（Claude Code）補充，僅供參考");
    await expect.poll(() => ask.count()).toBe(0);
    await expect.poll(() => panel().textContent()).toContain("神秘資料");
    expect(await page().evaluate(() => (window as any).__dmk.lastAi?.source)).toBe("claude-code");

    const box = panel().getByRole("textbox", { name: "追問" });
    await box.fill("第一個問題");
    await box.press("Enter");
    await expect.poll(() => panel().getByRole("list", { name: "追問" }).textContent(), { timeout: 20000 }).toMatch(/回答\d/);
    await expect.poll(() => box.inputValue()).toBe("");

    // A failed turn keeps its question; retried, it is sent with only the answered turns before it.
    await box.fill("FAIL");
    await box.press("Enter");
    const retry = panel().getByRole("button", { name: "再試一次" });
    await retry.waitFor({ timeout: 20000 });
    await box.fill("第三個問題");
    await box.press("Enter");
    await expect.poll(() => lastPrompt(), { timeout: 20000 }).toContain("新問題：第三個問題");
    await expect.poll(() => retry.isDisabled()).toBe(false);
    await retry.click();
    // The first question, the failed one, the third, and now the retry.
    await expect.poll(() => prompts(), { timeout: 20000 }).toBe(4);
    await expect.poll(() => panel().locator(".fu-think").count(), { timeout: 20000 }).toBe(0);
    const prompt = lastPrompt();
    expect(prompt).toContain("使用者的新問題：FAIL");
    expect(prompt).toContain("使用者：第一個問題");
    expect(prompt).not.toContain("使用者：第三個問題");
    await page().screenshot({ path: shotPath("ai-explain-panel.png") });

    // Up to ten turns; then the limit line replaces the box until the thread is cleared.
    for (let i = 4; i <= 10; i++) {
      await box.fill(`問題 ${i}`);
      await box.press("Enter");
      await expect.poll(() => panel().locator(".fu-list > li").count(), { timeout: 20000 }).toBe(i);
      await expect.poll(() => panel().locator(".fu-think").count(), { timeout: 20000 }).toBe(0);
    }
    await expect.poll(() => panel().textContent()).toContain("這個項目已經追問 10 次；要再問請先清除對話");
    await expect.poll(() => box.count()).toBe(0);
    await panel().getByRole("button", { name: "清除對話" }).click();
    await box.waitFor();

    // A pasted 600-character text is cut to 500 by the box.
    await box.focus();
    await page().keyboard.insertText("字".repeat(600));
    expect((await box.inputValue()).length).toBe(500);
    await expect.poll(() => panel().textContent()).toContain("500 / 500");
  });
});
