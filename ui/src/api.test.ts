import { describe, expect, it } from "vitest";
import { makeApi } from "./api";
import { formatConsoleArgs, installConsoleForwarding } from "./consoleForward";

function recorder() {
  const calls: [string, Record<string, unknown>][] = [];
  const api = makeApi(
    async (name, args) => {
      calls.push([name, args]);
      return null;
    },
    async () => () => {},
  );
  return { api, calls };
}

describe("api defaults", () => {
  it("fills the page-side defaults", async () => {
    const { api, calls } = recorder();
    await api.children(7, "size", true, 0, 200);
    await api.dupesGroups(0, 50);
    await api.aiSettings();
    await api.treemap(1, 800, 600);
    await api.dupesStart(3, 1024);
    expect(calls).toEqual([
      ["children", { id: 7, sort: "size", desc: true, offset: 0, limit: 200, metric: "size" }],
      ["dupes_groups", { offset: 0, limit: 50, needed: false }],
      ["ai_settings", { again: false }],
      ["treemap", { id: 1, width: 800, height: 600, metric: "size", filter: null }],
      ["dupes_start", { id: 3, minSize: 1024, exts: [] }],
    ]);
  });

  it("sends an empty object for commands without arguments and keeps explicit values", async () => {
    const { api, calls } = recorder();
    await api.systemInfo();
    await api.children(1, "name", false, 10, 20, "files");
    await api.aiSettings(true);
    expect(calls[0]).toEqual(["system_info", {}]);
    expect(calls[1][1].metric).toBe("files");
    expect(calls[2][1]).toEqual({ again: true });
  });

  it("leaves optional keys out of the JSON when not given", async () => {
    const { api, calls } = recorder();
    await api.analysisTop(1, 10);
    expect(JSON.stringify(calls[0][1])).toBe('{"id":1,"limit":10}');
  });

  it("passes failures through as the back end's text", async () => {
    const api = makeApi(
      () => Promise.reject("尚未掃描"),
      async () => () => {},
    );
    await expect(api.nodeInfo(1)).rejects.toBe("尚未掃描");
  });
});

describe("console forwarding", () => {
  function fakeConsole() {
    const printed: [string, unknown[]][] = [];
    const con = {} as Record<string, (...a: unknown[]) => void>;
    for (const level of ["log", "info", "warn", "error", "debug"]) {
      con[level] = (...a: unknown[]) => printed.push([level, a]);
    }
    return { con: con as unknown as Console, printed };
  }

  it("keeps the original console and sends one line per call", () => {
    const { con, printed } = fakeConsole();
    const sent: [string, string][] = [];
    const target = new EventTarget();
    installConsoleForwarding(
      async (l, m) => {
        sent.push([l, m]);
      },
      con,
      target as unknown as Window,
    );
    con.warn("hello", 3, { a: 1 });
    con.debug("x");
    expect(printed).toEqual([
      ["warn", ["hello", 3, { a: 1 }]],
      ["debug", ["x"]],
    ]);
    expect(sent).toEqual([
      ["warn", 'hello 3 {"a":1}'],
      ["debug", "x"],
    ]);
  });

  it("never throws into the page when sending fails", () => {
    const { con } = fakeConsole();
    installConsoleForwarding(() => Promise.reject("gone"), con, new EventTarget() as unknown as Window);
    expect(() => con.log("a")).not.toThrow();
    const { con: con2 } = fakeConsole();
    installConsoleForwarding(
      () => {
        throw new Error("sync");
      },
      con2,
      new EventTarget() as unknown as Window,
    );
    expect(() => con2.error("b")).not.toThrow();
  });

  it("reports uncaught errors and unhandled rejections", () => {
    const { con } = fakeConsole();
    const sent: [string, string][] = [];
    const target = new EventTarget();
    installConsoleForwarding(
      async (l, m) => {
        sent.push([l, m]);
      },
      con,
      target as unknown as Window,
    );
    const err = Object.assign(new Event("error"), {
      message: "boom",
      filename: "app://main/assets/index.js",
      lineno: 3,
      colno: 9,
      error: { stack: "at f" },
    });
    target.dispatchEvent(err);
    target.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: "nope" }));
    expect(sent).toEqual([
      ["uncaught", "boom @ app://main/assets/index.js:3:9\nat f"],
      ["unhandledrejection", "nope"],
    ]);
  });

  it("formats errors, strings, JSON and cycles", () => {
    const e = new TypeError("bad");
    e.stack = "TypeError: bad\n    at x";
    const cyc: Record<string, unknown> = {};
    cyc.self = cyc;
    expect(formatConsoleArgs([e])).toBe("TypeError: bad\nTypeError: bad\n    at x");
    expect(formatConsoleArgs(["a", null, [1, "b"], true])).toBe('a null [1,"b"] true');
    expect(formatConsoleArgs([cyc])).toBe("[object Object]");
    expect(formatConsoleArgs([undefined, 10n])).toBe("undefined 10");
    const noStack = new Error("m");
    noStack.stack = undefined;
    expect(formatConsoleArgs([noStack])).toBe("Error: m\n");
  });
});

describe("subscriptions", () => {
  it("unsubscribes a component that went away before its subscription completed", async () => {
    const { subscribeWhileAlive } = await import("./subscribe");
    let finish!: (un: () => void) => void;
    let unsubscribed = 0;
    const stop = subscribeWhileAlive(() => new Promise((r) => (finish = r)));
    stop();
    finish(() => unsubscribed++);
    await Promise.resolve();
    await Promise.resolve();
    expect(unsubscribed).toBe(1);
  });

  it("keeps the function while shown and calls it once on leaving", async () => {
    const { subscribeWhileAlive } = await import("./subscribe");
    let unsubscribed = 0;
    const stop = subscribeWhileAlive(async () => () => unsubscribed++);
    await Promise.resolve();
    await Promise.resolve();
    expect(unsubscribed).toBe(0);
    stop();
    stop();
    expect(unsubscribed).toBe(1);
  });
});
