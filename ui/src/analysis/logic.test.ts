import { describe, expect, it } from "vitest";
import { barPercent, panelFor, visibleSubTabs } from "./logic";

const all = () => true;
const without = (...names: string[]) => (c: string) => !names.includes(c);

describe("analysis sub-tabs", () => {
  it("offers owners only in advanced mode and hides tabs whose command is missing", () => {
    expect(visibleSubTabs(false, all).map((t) => t.id)).not.toContain("owners");
    expect(visibleSubTabs(true, all).map((t) => t.id).at(-1)).toBe("owners");
    expect(visibleSubTabs(true, without("small_stuff", "hidden_space")).map((t) => t.id)).toEqual(["types", "ages", "top", "long", "owners"]);
  });

  it("falls back to hidden space, or to types while hidden space is missing", () => {
    expect(panelFor("owners", true, all)).toBe("owners");
    expect(panelFor("owners", false, all)).toBe("hidden");
    expect(panelFor("owners", false, without("hidden_space"))).toBe("types");
    expect(panelFor("small", true, without("small_stuff", "hidden_space"))).toBe("types");
    expect(panelFor("nonsense", true, all)).toBe("hidden");
    expect(panelFor("ages", false, all)).toBe("ages");
  });

  it("bars have a visible minimum and nothing against a zero maximum", () => {
    expect(barPercent(0, 0)).toBe(0);
    expect(barPercent(1, 1e9)).toBe(0.5);
    expect(barPercent(5, 10)).toBe(50);
  });
});
