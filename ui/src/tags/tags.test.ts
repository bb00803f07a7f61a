import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ReactElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";

const calls: { name: string; args: unknown[] }[] = [];
const nodeNames = new Map<number, string>();
let failSetTag: string | null = null;

vi.mock("../api", () => ({
  errorText: (e: unknown) => String(e instanceof Error ? e.message : e),
  api: {
    setTag: vi.fn(async (ids: number[], kind: number) => {
      calls.push({ name: "setTag", args: [ids, kind] });
      if (failSetTag) throw new Error(failSetTag);
      return ids.length;
    }),
    nodeInfo: vi.fn(async (id: number) => {
      const name = nodeNames.get(id);
      if (name === undefined) throw new Error("節點不存在");
      return { name };
    }),
  },
}));

const { getState, setState } = await import("../store");
const { setTagKind, rowTagKind, keepButtonLook } = await import("./tags");
const { KeepButton, TagBadge } = await import("./TagBadge");

const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  calls.length = 0;
  nodeNames.clear();
  failSetTag = null;
  setState({ basket: [], toast: null, toastAction: null, tick: 0, error: null });
});

describe("setTagKind", () => {
  it("names a single item by node_info, several by a grouped count, and nothing when the read fails", async () => {
    nodeNames.set(7, "photos");
    await setTagKind([7], 2);
    expect(getState().toast).toBe("已標記待檢視：photos");
    await setTagKind(Array.from({ length: 1234 }, (_, i) => i + 100), 0);
    expect(getState().toast).toBe("已取消標記：1,234 項");
    await setTagKind([99], 1);
    expect(getState().toast).toBe("已標記保留：");
    expect(getState().tick).toBe(3);
  });

  it("takes kept items out of the basket and puts them back on undo, restoring the old kind", async () => {
    setState({ basket: [1, 2, 3, 4] });
    await setTagKind([2, 4, 9], 1);
    expect(getState().basket).toEqual([1, 3]);
    expect(getState().toast).toBe("已標記保留：3 項（已從清理籃拿出 2 項）");
    const tick = getState().tick;
    getState().toastAction!.run();
    expect(getState().toast).toBeNull();
    expect(getState().basket).toEqual([1, 3, 2, 4]);
    await flush();
    expect(calls.at(-1)).toEqual({ name: "setTag", args: [[2, 4, 9], 0] });
    expect(getState().tick).toBe(tick + 1);
  });

  it("leaves the basket alone for review marks, does nothing without ids, and reports failures as the page error", async () => {
    setState({ basket: [5] });
    nodeNames.set(5, "a");
    await setTagKind([5], 2);
    expect(getState().basket).toEqual([5]);
    calls.length = 0;
    await setTagKind([], 1);
    expect(calls).toEqual([]);
    failSetTag = "無法寫入 tags.json";
    await setTagKind([5], 1);
    expect(getState().error).toBe("無法寫入 tags.json");
    expect(getState().basket).toEqual([5]);
  });
});

describe("tag badge and keep button", () => {
  it("shows a row's own tag, or keep when only an ancestor is kept", () => {
    expect([{ tag: 2, kept: true }, { tag: 0, kept: true }, { tag: 0 }, { tag: 1 }].map(rowTagKind)).toEqual([2, 1, 0, 1]);
    expect(renderToStaticMarkup(TagBadge({ kind: 1 }) as ReactElement)).toContain("保留");
    expect(renderToStaticMarkup(TagBadge({ kind: 2 }) as ReactElement)).toContain("待檢視");
    expect(TagBadge({ kind: 0 })).toBeNull();
  });

  it("titles and names the button by the kept flag, and a click sets the opposite kind with the old one as undo", async () => {
    const off = renderToStaticMarkup(KeepButton({ ids: [1], kept: false }) as ReactElement);
    expect(off).toContain('title="標記為保留：不再出現在清理建議，也不會被自動勾選"');
    expect(off).toContain('aria-label="標記為保留"');
    const on = renderToStaticMarkup(KeepButton({ ids: [1], kept: true }) as ReactElement);
    expect(on).toContain('title="已標記為保留；按一下取消保留"');
    expect(on).toContain('aria-label="取消保留"');
    expect(keepButtonLook(true)).toMatchObject({ kind: 0, undoKind: 1 });

    nodeNames.set(3, "x");
    const stop = vi.fn();
    const supplied = vi.fn(() => [3]);
    (KeepButton({ ids: supplied, kept: true }) as ReactElement<{ onClick: (e: unknown) => void }>).props.onClick({ stopPropagation: stop });
    await flush();
    expect(stop).toHaveBeenCalled();
    expect(supplied).toHaveBeenCalledOnce();
    expect(calls).toEqual([{ name: "setTag", args: [[3], 0] }]);
    getState().toastAction!.run();
    await flush();
    expect(calls.at(-1)).toEqual({ name: "setTag", args: [[3], 1] });
  });
});
