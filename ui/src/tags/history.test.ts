import { describe, expect, it } from "vitest";
import { entryItemsText, parentFolder } from "./history";

describe("history entry text", () => {
  it("names one item by its last component and several by the first with the count", () => {
    const item = (path: string) => ({ path, size: 1, ok: true });
    expect(entryItemsText({ items: [item("/home/u/Downloads/big.iso")], target: null })).toBe("big.iso");
    const twelve = Array.from({ length: 12 }, (_, i) => item(`/data/f${i}`));
    expect(entryItemsText({ items: twelve, target: null })).toBe("f0 等 12 項");
    expect(entryItemsText({ items: [item("/home/u/proj")], target: "/mnt/data/proj" })).toBe("proj → /mnt/data/proj");
    expect(entryItemsText({ items: [], target: null })).toBe("");
  });

  it("splits on / only, so a newline or backslash stays inside the name", () => {
    expect(parentFolder("/home/u/two\nlines/x")).toBe("/home/u/two\nlines");
    expect(parentFolder("/top")).toBe("/");
  });
});
