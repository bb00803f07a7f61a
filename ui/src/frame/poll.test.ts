import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { followJob, statusPoller } from "./poll";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

// A fetch that answers from a script of replies ("fail" rejects) and counts its calls.
function scripted(replies: unknown[]) {
  let i = 0;
  const fn = vi.fn(() => {
    const r = replies[Math.min(i++, replies.length - 1)];
    return r === "fail" ? Promise.reject(new Error("讀不到狀態")) : Promise.resolve(r);
  });
  return fn;
}

describe("statusPoller", () => {
  it("reads again 400 ms after each running reply and stops at the first that is not running", async () => {
    const fetch = scripted([{ running: true, n: 1 }, { running: true, n: 2 }, { running: false, n: 3 }]);
    const seen: unknown[] = [];
    const p = statusPoller(fetch, (v) => seen.push(v), 400);
    p.refresh();
    await vi.advanceTimersByTimeAsync(0);
    expect(fetch).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(399);
    expect(fetch).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetch).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(400);
    await vi.advanceTimersByTimeAsync(5000);
    expect(fetch).toHaveBeenCalledTimes(3);
    expect(seen).toEqual([{ running: true, n: 1 }, { running: true, n: 2 }, { running: false, n: 3 }]);
  });

  it("stores null for a failed read, keeps only the latest refresh's reply, and stores nothing after stop", async () => {
    let resolveFirst: (v: unknown) => void = () => {};
    const fetch = vi
      .fn<() => Promise<unknown>>()
      .mockImplementationOnce(() => new Promise((r) => (resolveFirst = r)))
      .mockImplementationOnce(() => Promise.resolve({ running: false, n: 2 }))
      .mockImplementationOnce(() => Promise.reject(new Error("x")))
      .mockImplementation(() => Promise.resolve({ running: true }));
    const seen: unknown[] = [];
    const p = statusPoller(fetch, (v) => seen.push(v), 400);
    p.refresh();
    p.refresh();
    resolveFirst({ running: true, n: 1 });
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual([{ running: false, n: 2 }]);
    p.refresh();
    await vi.advanceTimersByTimeAsync(0);
    expect(seen.at(-1)).toBeNull();
    p.refresh();
    await vi.advanceTimersByTimeAsync(0);
    p.stop();
    await vi.advanceTimersByTimeAsync(2000);
    expect(fetch).toHaveBeenCalledTimes(4);
  });
});

describe("followJob", () => {
  const timing = { intervalMs: 300, retryMs: 1000, failures: 3 };

  it("polls every 300 ms while running and reports the first reply that is not running once", async () => {
    const fetch = scripted([{ running: true }, { running: true }, { running: false, result: { ok: true } }]);
    const on = { reply: vi.fn(), done: vi.fn(), failed: vi.fn() };
    followJob(fetch, on, timing);
    await vi.advanceTimersByTimeAsync(600);
    expect(fetch).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(3000);
    expect(fetch).toHaveBeenCalledTimes(3);
    expect(on.reply).toHaveBeenCalledTimes(3);
    expect(on.done).toHaveBeenCalledOnce();
    expect(on.done).toHaveBeenCalledWith({ running: false, result: { ok: true } });
    expect(on.failed).not.toHaveBeenCalled();
  });

  it("retries a failed read after 1 s, resets the count on success, and gives up after three in a row", async () => {
    const fetch = scripted([{ running: true }, "fail", "fail", { running: true }, "fail", "fail", "fail"]);
    const on = { reply: vi.fn(), done: vi.fn(), failed: vi.fn() };
    followJob(fetch, on, timing);
    await vi.advanceTimersByTimeAsync(300);
    expect(fetch).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(999);
    expect(fetch).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetch).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(1000 + 300 + 2000);
    expect(on.failed).toHaveBeenCalledOnce();
    expect(on.failed).toHaveBeenCalledWith("讀不到狀態");
    expect(fetch).toHaveBeenCalledTimes(7);
    await vi.advanceTimersByTimeAsync(5000);
    expect(fetch).toHaveBeenCalledTimes(7);
    expect(on.done).not.toHaveBeenCalled();
  });

  it("stops reading once stopped", async () => {
    const fetch = scripted([{ running: true }]);
    const on = { reply: vi.fn(), done: vi.fn(), failed: vi.fn() };
    const stop = followJob(fetch, on, timing);
    await vi.advanceTimersByTimeAsync(0);
    stop();
    await vi.advanceTimersByTimeAsync(3000);
    expect(fetch).toHaveBeenCalledTimes(1);
  });
});
