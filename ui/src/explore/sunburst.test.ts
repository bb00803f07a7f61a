import { describe, expect, it } from "vitest";
import { arcPath, ringGeometry, sunburstKeyTarget, sunburstTooltipPos, type SunburstArc } from "./sunburst";

const arc = (depth: number, a0: number, a1: number, extra: Partial<SunburstArc> = {}): SunburstArc => ({
  id: 0, depth, a0, a1, cat: 0, dir: true, merged: 0, value: 1, name: "x", ...extra,
});

// The large-arc flags of the path's arc commands.
const largeFlags = (d: string) => [...d.matchAll(/A [\d.]+ [\d.]+ 0 (\d) (\d)/g)].map((m) => `${m[1]}${m[2]}`);

describe("arcPath", () => {
  it("draws a full ring as two outer and two inner arcs from 0.9999 on", () => {
    for (const span of [1, 0.9999]) {
      const d = arcPath(100, 100, 20, 50, 0, span);
      expect(d.startsWith("M 100.00 50.00 A 50.00 50.00 0 1 1 100.00 150.00")).toBe(true);
      expect(largeFlags(d)).toEqual(["11", "11", "10", "10"]);
      expect(d).toContain("M 100.00 80.00");
      expect(d.endsWith("Z")).toBe(true);
    }
  });

  it("sets the large-arc flag only above half the circle", () => {
    expect(largeFlags(arcPath(0, 0, 10, 20, 0, 0.5))).toEqual(["01", "00"]);
    expect(largeFlags(arcPath(0, 0, 10, 20, 0, 0.5001))).toEqual(["11", "10"]);
    expect(largeFlags(arcPath(0, 0, 10, 20, 0.1, 0.3))).toEqual(["01", "00"]);
  });

  it("starts a sector at the inner point of a0, clockwise from the top", () => {
    // A quarter from the top ends at the right.
    expect(arcPath(0, 0, 10, 20, 0, 0.25)).toBe(
      "M 0.00 -10.00 L 0.00 -20.00 A 20.00 20.00 0 0 1 20.00 0.00 L 10.00 0.00 A 10.00 10.00 0 0 0 0.00 -10.00 Z",
    );
  });
});

describe("ringGeometry", () => {
  it("gives radius 0 to a box of 16 px or less", () => {
    expect(ringGeometry(16, 300).R).toBe(0);
    expect(ringGeometry(300, 200)).toMatchObject({ cx: 150, cy: 100, R: 92 });
  });
});

describe("sunburstKeyTarget", () => {
  // Ring 1: a [0, .5), b [.5, 1); ring 2: a's two children; b has none.
  const arcs = [arc(1, 0, 0.5), arc(1, 0.5, 1), arc(2, 0, 0.3), arc(2, 0.3, 0.5)];
  it.each([
    [0, "ArrowRight", 1],
    [1, "ArrowRight", 0],
    [0, "ArrowLeft", 1],
    [2, "ArrowLeft", 3],
    [0, "ArrowUp", 2],
    [1, "ArrowUp", 1],
    [3, "ArrowDown", 0],
    [0, "ArrowDown", 0],
  ])("from %i, %s reaches %i", (f, key, to) => {
    expect(sunburstKeyTarget(arcs, f, key)).toBe(to);
  });
});

describe("sunburstTooltipPos", () => {
  it("keeps the tooltip inside the box", () => {
    expect(sunburstTooltipPos(10, 10, 800, 600)).toEqual({ left: 24, top: 24 });
    expect(sunburstTooltipPos(790, 590, 800, 600)).toEqual({ left: 560, top: 540 });
  });
});
