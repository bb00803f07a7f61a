import { describe, expect, it } from "vitest";
import { FollowUpStore, type Ask } from "./followups";

function deferred() {
  const calls: { earlier: unknown; question: string; resolve: (a: string) => void; reject: (e: unknown) => void }[] = [];
  const ask: Ask = (earlier, question) =>
    new Promise((resolve, reject) => calls.push({ earlier, question, resolve, reject }));
  return { ask, calls };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("FollowUpStore", () => {
  it("refuses blank, overlong, waiting and full sends", async () => {
    const s = new FollowUpStore(() => 1);
    const { ask, calls } = deferred();
    expect(s.send("/p", "   ", ask)).toBe(false);
    expect(s.send("/p", "x".repeat(501), ask)).toBe(false);
    expect(s.send("/p", "  " + "😀".repeat(250) + "  ", ask)).toBe(true); // 500 UTF-16 units
    expect(s.send("/p", "next", ask)).toBe(false); // one is waiting
    calls[0].resolve("a");
    await flush();
    for (let i = 1; i < 10; i++) {
      expect(s.send("/p", `q${i}`, ask)).toBe(true);
      calls[i].resolve(`a${i}`);
      await flush();
    }
    expect(s.turns("/p")).toHaveLength(10);
    expect(s.send("/p", "eleventh", ask)).toBe(false);
    expect(s.turns("/other")).toEqual([]);
  });

  it("retries a failed turn with only the answered turns before it", async () => {
    const s = new FollowUpStore(() => 5);
    const { ask, calls } = deferred();
    let changes = 0;
    s.subscribe(() => changes++);
    s.send("/p", "one", ask);
    calls[0].resolve("A1");
    await flush();
    s.send("/p", "two", ask);
    calls[1].reject(new Error("AI 沒有回答，請再試一次"));
    await flush();
    s.send("/p", "three", ask);
    expect(calls[2].earlier).toEqual([{ question: "one", answer: "A1" }]);
    expect(s.retry("/p", 1, ask)).toBe(false); // "three" waits
    calls[2].resolve("A3");
    await flush();
    expect(s.turns("/p")[1]).toEqual({ question: "two", error: "AI 沒有回答，請再試一次" });
    expect(s.retry("/p", 0, ask)).toBe(false); // answered turns are not retried
    expect(s.retry("/p", 1, ask)).toBe(true);
    expect(s.turns("/p")[1]).toEqual({ question: "two", since: 5 });
    expect(calls[3].earlier).toEqual([{ question: "one", answer: "A1" }]);
    calls[3].resolve("A2");
    await flush();
    expect(s.turns("/p").map((t) => t.answer)).toEqual(["A1", "A2", "A3"]);
    expect(changes).toBeGreaterThan(0);
  });

  it("clear removes the thread, and a late answer lands nowhere", async () => {
    const s = new FollowUpStore(() => 1);
    const { ask, calls } = deferred();
    s.send("/p", "q", ask);
    s.clear("/p");
    expect(s.turns("/p")).toEqual([]);
    calls[0].resolve("late");
    await flush();
    expect(s.turns("/p")).toEqual([]);
    expect(s.send("/p", "again", ask)).toBe(true);
  });
});
