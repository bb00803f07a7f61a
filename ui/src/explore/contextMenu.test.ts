import { describe, expect, it, vi } from "vitest";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";

vi.stubGlobal("window", { innerWidth: 1200, innerHeight: 900 });
vi.mock("../api", () => ({ api: { nodeInfo: vi.fn(() => new Promise(() => {})) } }));

const { setState } = await import("../store");
const { ContextMenu } = await import("./ContextMenu");

describe("context menu", () => {
  it("waits for a single item's info so its entries never shift once shown; several items open at once", () => {
    setState({ menu: { x: 10, y: 10, ids: [5] } });
    expect(renderToStaticMarkup(createElement(ContextMenu))).toBe("");

    setState({ menu: { x: 10, y: 10, ids: [5, 6] } });
    const many = renderToStaticMarkup(createElement(ContextMenu));
    expect(many).toContain("已選取 2 項");
    expect(many).toContain("標記為待檢視");
    expect(many).not.toContain("搬到別顆磁碟");
  });
});
