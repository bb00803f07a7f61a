// Geometry and keyboard moves of the ring view: sector paths, ring radii, which arc an arrow key
// reaches, and where the tooltip goes.

// The back end sends the arcs by ring, then start: the key moves and the arc ids rely on that order.
export interface SunburstArc {
  id: number;
  depth: number;
  a0: number;
  a1: number;
  cat: number;
  dir: boolean;
  merged: number;
  value: number;
  name: string;
}

export const SUNBURST_RINGS = 4;

export interface RingGeometry {
  cx: number;
  cy: number;
  R: number;
  r: number;
  t: number;
}

export function ringGeometry(w: number, h: number): RingGeometry {
  const R = Math.max(0, Math.min(w, h) / 2 - 8);
  const r = 0.2 * R;
  return { cx: w / 2, cy: h / 2, R, r, t: (R - r) / SUNBURST_RINGS };
}

// Inner and outer radius of a ring, with a 1 px gap between rings.
export function ringRadii(g: RingGeometry, depth: number): [number, number] {
  const r0 = g.r + (depth - 1) * g.t;
  return [r0, Math.max(r0, g.r + depth * g.t - 1)];
}

export function pointAt(cx: number, cy: number, radius: number, k: number): [number, number] {
  const angle = k * 2 * Math.PI - Math.PI / 2;
  return [cx + radius * Math.cos(angle), cy + radius * Math.sin(angle)];
}

const pt = (p: [number, number]) => `${p[0].toFixed(2)} ${p[1].toFixed(2)}`;

export function arcPath(cx: number, cy: number, r0: number, r1: number, a0: number, a1: number): string {
  const at = (radius: number, k: number) => pt(pointAt(cx, cy, radius, k));
  const f = (v: number) => v.toFixed(2);
  if (a1 - a0 >= 0.9999) {
    return (
      `M ${at(r1, 0)} A ${f(r1)} ${f(r1)} 0 1 1 ${at(r1, 0.5)} A ${f(r1)} ${f(r1)} 0 1 1 ${at(r1, 0)} ` +
      `M ${at(r0, 0)} A ${f(r0)} ${f(r0)} 0 1 0 ${at(r0, 0.5)} A ${f(r0)} ${f(r0)} 0 1 0 ${at(r0, 0)} Z`
    );
  }
  const large = a1 - a0 > 0.5 ? 1 : 0;
  return (
    `M ${at(r0, a0)} L ${at(r1, a0)} A ${f(r1)} ${f(r1)} 0 ${large} 1 ${at(r1, a1)} ` +
    `L ${at(r0, a1)} A ${f(r0)} ${f(r0)} 0 ${large} 0 ${at(r0, a0)} Z`
  );
}

const EPS = 1e-9;

export function sunburstKeyTarget(arcs: readonly SunburstArc[], f: number, key: string): number {
  const cur = arcs[f];
  if (!cur) return f;
  if (key === "ArrowRight" || key === "ArrowLeft") {
    const ring: number[] = [];
    arcs.forEach((a, i) => {
      if (a.depth === cur.depth) ring.push(i);
    });
    const at = ring.indexOf(f);
    const step = key === "ArrowRight" ? 1 : -1;
    return ring[(at + step + ring.length) % ring.length];
  }
  if (key === "ArrowUp") {
    const i = arcs.findIndex((a) => a.depth === cur.depth + 1 && cur.a0 - EPS <= a.a0 && a.a1 <= cur.a1 + EPS);
    return i < 0 ? f : i;
  }
  if (key === "ArrowDown") {
    const mid = (cur.a0 + cur.a1) / 2;
    const i = arcs.findIndex((a) => a.depth === cur.depth - 1 && a.a0 <= mid && mid <= a.a1);
    return i < 0 ? f : i;
  }
  return f;
}

// The middle of an arc, where the keyboard puts the tooltip.
export function arcMiddle(g: RingGeometry, a: SunburstArc): { x: number; y: number } {
  const [x, y] = pointAt(g.cx, g.cy, g.r + (a.depth - 0.5) * g.t, (a.a0 + a.a1) / 2);
  return { x, y };
}

export function sunburstTooltipPos(x: number, y: number, w: number, h: number): { left: number; top: number } {
  return { left: Math.min(x + 14, w - 240), top: Math.min(y + 14, h - 60) };
}
