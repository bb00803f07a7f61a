import { beforeEach, describe, expect, it, vi } from "vitest";
import { beginScan } from "../home/beginScan";
import { frameHooks } from "../frame/hooks";
import { EMPTY_FILTER, getState, setState } from "../store";
import { onScanProgress, resetProgressSlotsForTests } from "./progress";

const payload = (scanId: number, tick: number, over: Record<string, unknown> = {}) => ({
  scanId,
  tick,
  done: false,
  cancelled: false,
  ...over,
});

const client = (reply: { scanId: number; root: string } | string) => ({
  startScan: vi.fn(() => (typeof reply === "string" ? Promise.reject(reply) : Promise.resolve(reply))),
  openIndex: vi.fn(() => (typeof reply === "string" ? Promise.reject(reply) : Promise.resolve(reply))),
});

beforeEach(() => {
  resetProgressSlotsForTests();
  setState({ scanId: null, root: null, progress: null, tick: 0, view: "home", error: null, connecting: null });
  frameHooks.restoreBasket = vi.fn();
  vi.spyOn(console, "log").mockImplementation(() => {});
});

describe("scan progress", () => {
  it("keeps an early payload for the scan that is starting and drops older scans' payloads", async () => {
    setState({ scanId: 4, tick: 10 });
    onScanProgress(payload(5, 1));
    expect(getState().tick).toBe(10);
    onScanProgress(payload(4, 7));
    expect(getState().progress).toMatchObject({ scanId: 4, tick: 7 });
    expect(getState().tick).toBe(11);

    await beginScan("/data", false, client({ scanId: 5, root: "/data" }));
    expect(getState()).toMatchObject({ view: "explore", scanId: 5, root: "/data", tick: 12, connecting: null });
    expect(getState().progress).toMatchObject({ scanId: 5, tick: 1 });

    onScanProgress(payload(4, 8));
    expect(getState().progress).toMatchObject({ scanId: 5, tick: 1 });
    expect(getState().tick).toBe(12);
  });

  it("keeps the newest pending payload: higher scan, or higher tick of the same scan", async () => {
    onScanProgress(payload(2, 3));
    onScanProgress(payload(2, 2));
    onScanProgress(payload(1, 9));
    await beginScan("/x", false, client({ scanId: 2, root: "/x" }));
    expect(getState().progress).toMatchObject({ scanId: 2, tick: 3 });

    onScanProgress(payload(3, 1));
    onScanProgress(payload(4, 1));
    await beginScan("/x", false, client({ scanId: 3, root: "/x" }));
    // The slot held scan 4's payload, which is not this scan's: the scan starts without progress.
    expect(getState().progress).toBeNull();
  });

  it("moves progress and tick together, in one store update per payload", async () => {
    await beginScan("/x", false, client({ scanId: 1, root: "/x" }));
    let updates = 0;
    const { subscribe } = await import("../store");
    const off = subscribe(() => updates++);
    onScanProgress(payload(1, 1));
    onScanProgress(payload(1, 2));
    off();
    expect(updates).toBe(2);
    expect(getState().tick).toBe(3);
  });

  it("restores the basket once when the loaded scan finishes, never for a cancelled one", async () => {
    await beginScan("/x", false, client({ scanId: 1, root: "/x" }));
    onScanProgress(payload(1, 5, { done: true }));
    onScanProgress(payload(1, 6, { done: true }));
    expect(frameHooks.restoreBasket).toHaveBeenCalledTimes(1);
    expect(frameHooks.restoreBasket).toHaveBeenCalledWith(1);

    await beginScan("/x", false, client({ scanId: 2, root: "/x" }));
    onScanProgress(payload(2, 5, { done: true, cancelled: true }));
    expect(frameHooks.restoreBasket).toHaveBeenCalledTimes(1);
  });

  it("restores the basket from beginScan when a saved result's only payload came first", async () => {
    onScanProgress(payload(7, 1, { done: true, mode: "saved" }));
    const c = client({ scanId: 7, root: "/data" });
    await beginScan("/data", true, c);
    expect(c.openIndex).toHaveBeenCalledWith("/data");
    expect(getState().progress).toMatchObject({ scanId: 7, done: true });
    expect(frameHooks.restoreBasket).toHaveBeenCalledTimes(1);
    onScanProgress(payload(7, 1, { done: true, mode: "saved" }));
    expect(frameHooks.restoreBasket).toHaveBeenCalledTimes(1);
  });

  it("resets the explore state for a new scan", async () => {
    setState({ current: 9, history: [0, 9], histIndex: 1, selected: 3, multi: [3], basket: [4], tab: "dupes" });
    setState({ filter: { ...EMPTY_FILTER, text: "x" }, mapFilter: true, isolateCat: 2, search: { label: "a", query: 1 } });
    await beginScan("/x", false, client({ scanId: 1, root: "/x" }));
    expect(getState()).toMatchObject({
      current: 0,
      history: [0],
      histIndex: 0,
      selected: null,
      selectedPath: [],
      multi: [],
      basket: [],
      search: null,
      filter: EMPTY_FILTER,
      mapFilter: false,
      tab: "map",
      isolateCat: null,
    });
  });

  it("leaves the view alone and shows the back end's message when a scan cannot start", async () => {
    const c = client("「/etc/passwd」是檔案，不是資料夾。請選擇資料夾。");
    const started = beginScan("/etc/passwd", false, c);
    expect(getState()).toMatchObject({ connecting: "/etc/passwd", error: null });
    await started;
    expect(getState()).toMatchObject({
      view: "home",
      connecting: null,
      error: "「/etc/passwd」是檔案，不是資料夾。請選擇資料夾。",
      scanId: null,
    });
  });
});
