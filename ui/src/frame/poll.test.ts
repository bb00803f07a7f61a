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
  function deferred<T>() {
    let resolve!: (v: T) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<T>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  }

  it("keeps only the latest request's reply and polls while running", async () => {
    const pending: ReturnType<typeof deferred<{ running: boolean; n: number }>>[] = [];
    const seen: (number | null)[] = [];
    let status: { running: boolean; n: number } | null = null;
    const p = statusPoller(
      () => {
        const d = deferred<{ running: boolean; n: number }>();
        pending.push(d);
        return d.promise;
      },
      (s) => {
        status = s;
        seen.push(s?.n ?? null);
      },
      300,
    );
    p.refresh();
    p.refresh();
    pending[1].resolve({ running: true, n: 2 });
    await vi.advanceTimersByTimeAsync(0);
    pending[0].resolve({ running: false, n: 1 });
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual([2]);
    expect(status!.n).toBe(2);

    await vi.advanceTimersByTimeAsync(299);
    expect(pending.length).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(pending.length).toBe(3);
    pending[2].reject("gone");
    await vi.advanceTimersByTimeAsync(1000);
    expect(status).toBeNull();
    expect(pending.length).toBe(3);
  });

  it("can keep the last status on a failed read and retry, and stops when told", async () => {
    let n = 0;
    let status: { running: boolean; n: number } | null = null;
    const p = statusPoller(
      () => (++n === 2 ? Promise.reject("x") : Promise.resolve({ running: true, n })),
      (s) => (status = s),
      250,
      { onFailure: "retry" },
    );
    p.refresh();
    await vi.advanceTimersByTimeAsync(250);
    expect(n).toBe(2);
    expect(status!.n).toBe(1);
    p.refresh();
    await vi.advanceTimersByTimeAsync(0);
    p.stop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(n).toBe(3);
  });

  const ready = (v: unknown) => !!(v as { ready?: boolean }).ready;
  it.each([
    // options, replies, reads made, values stored
    ["a custom again with a read cap", { again: (v: unknown, reads: number) => !ready(v) && reads < 3 }, [{ ready: false }], 3, 3],
    ["again until ready", { again: (v: unknown) => !ready(v) }, [{ ready: false }, { ready: true }], 2, 2],
    ["a failure that keeps the old value and stops", { again: () => true, onFailure: "keep" as const }, [{ n: 1 }, "fail"], 2, 1],
    ["a failure that clears", { again: () => true }, [{ n: 1 }, "fail"], 2, 2],
  ])("stops after %s", async (_, options, replies, reads, stored) => {
    const fetch = scripted(replies);
    const seen: unknown[] = [];
    const p = statusPoller(fetch, (v) => seen.push(v), 100, options);
    p.refresh();
    await vi.advanceTimersByTimeAsync(2000);
    expect(fetch).toHaveBeenCalledTimes(reads);
    expect(seen.length).toBe(stored);
    p.refresh();
    await vi.advanceTimersByTimeAsync(0);
    expect(fetch).toHaveBeenCalledTimes(reads + 1);
    p.stop();
  });

  it("reports each read as busy until handled, and a fetch that throws counts as a failed read", async () => {
    const busy: boolean[] = [];
    const seen: unknown[] = [];
    let n = 0;
    const fetch = () => {
      if (++n === 2) throw new Error("sync");
      return Promise.resolve({ running: true, n });
    };
    const p = statusPoller(fetch, (v) => seen.push(v), 100, { busy: (b) => busy.push(b) });
    p.refresh();
    expect(busy).toEqual([true]);
    await vi.advanceTimersByTimeAsync(100);
    expect(busy).toEqual([true, false, true, false]);
    expect(seen).toEqual([{ running: true, n: 1 }, null]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(n).toBe(2);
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
