// Painting of the space map: the base canvas with tiles, frames, hatching, labels and tag markers,
// and the overlay canvas with the selection veil and outlines, redrawn without touching the base.
import { categoryColor, tileTextColor } from "../categories";
import {
  frameShade,
  isDimmed,
  KIND_FOLDER,
  KIND_FRAME,
  KIND_MERGED,
  mapBackground,
  tileLabel,
  tonesOf,
  valueText,
  type Tones,
  type TreemapRect,
} from "./treemapDecode";
import type { TreemapLayout } from "./treemapFetch";

export const MAP_FONT = `"Segoe UI Variable Text", "Segoe UI", "Microsoft JhengHei UI", sans-serif`;

export interface PaintOptions {
  w: number; // box size in layout pixels
  h: number;
  dpr: number;
  dark: boolean;
  isolated: number | null;
  metric: string;
}

const toneCache = new Map<string, Tones>();
function tones(cat: number, dark: boolean): Tones {
  const key = `${cat}|${dark ? 1 : 0}`;
  let t = toneCache.get(key);
  if (!t) toneCache.set(key, (t = tonesOf(categoryColor(cat, dark), dark)));
  return t;
}

function sizeCanvas(canvas: HTMLCanvasElement, w: number, h: number, dpr: number): CanvasRenderingContext2D | null {
  const cw = Math.round(w * dpr),
    ch = Math.round(h * dpr);
  if (canvas.width !== cw) canvas.width = cw;
  if (canvas.height !== ch) canvas.height = ch;
  const ctx = canvas.getContext("2d");
  if (!ctx) return null;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  return ctx;
}

export function drawTagMarker(ctx: CanvasRenderingContext2D, cx: number, cy: number, mark: number, dark: boolean) {
  ctx.save();
  ctx.globalAlpha = 1;
  ctx.beginPath();
  ctx.arc(cx, cy, 9, 0, Math.PI * 2);
  ctx.fillStyle = dark ? "rgba(13,13,13,0.85)" : "rgba(255,255,255,0.92)";
  ctx.fill();
  ctx.lineWidth = 1.6;
  if (mark === 1) {
    const ink = dark ? "#f0efec" : "#0b0b0b";
    ctx.fillStyle = ink;
    ctx.strokeStyle = ink;
    const bodyTop = cy + 1 - 3.25;
    ctx.fillRect(cx - 4.5, bodyTop, 9, 6.5);
    ctx.beginPath();
    ctx.moveTo(cx - 3, bodyTop);
    ctx.arc(cx, bodyTop - 2, 3, Math.PI, 0);
    ctx.lineTo(cx + 3, bodyTop);
    ctx.stroke();
  } else if (mark === 2) {
    ctx.strokeStyle = "#d03b3b";
    ctx.fillStyle = "#d03b3b";
    const pole = cx - 3.5;
    ctx.beginPath();
    ctx.moveTo(pole, cy - 6);
    ctx.lineTo(pole, cy + 6);
    ctx.stroke();
    ctx.beginPath();
    ctx.moveTo(pole, cy - 6);
    ctx.lineTo(cx + 5, cy - 6);
    ctx.lineTo(cx + 2, cy - 3);
    ctx.lineTo(cx + 5, cy);
    ctx.lineTo(pole, cy);
    ctx.closePath();
    ctx.fill();
  }
  ctx.restore();
}

function hatch(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, dark: boolean) {
  ctx.save();
  ctx.beginPath();
  ctx.rect(x, y, w, h);
  ctx.clip();
  ctx.strokeStyle = dark ? "rgba(0,0,0,0.35)" : "rgba(255,255,255,0.45)";
  ctx.lineWidth = 1;
  ctx.beginPath();
  for (let d = -h; d < w; d += 6) {
    ctx.moveTo(x + d, y + h);
    ctx.lineTo(x + d + h, y);
  }
  ctx.stroke();
  ctx.restore();
}

// Paints the layout stretched to the box; returns the number of records painted.
export function drawTreemap(canvas: HTMLCanvasElement, layout: TreemapLayout | null, o: PaintOptions): number {
  const ctx = sizeCanvas(canvas, o.w, o.h, o.dpr);
  if (!ctx) return 0;
  ctx.globalAlpha = 1;
  ctx.fillStyle = mapBackground(o.dark);
  ctx.fillRect(0, 0, o.w, o.h);
  if (!layout || layout.w <= 0 || layout.h <= 0) return 0;
  const sx = o.w / layout.w,
    sy = o.h / layout.h;
  const snap = (v: number) => Math.round(v * o.dpr) / o.dpr;
  ctx.font = `12px ${MAP_FONT}`;
  ctx.textBaseline = "middle";
  let painted = 0;
  for (const r of layout.rects) {
    let x = snap(r.x * sx),
      y = snap(r.y * sy);
    let w = snap((r.x + r.w) * sx) - x,
      h = snap((r.y + r.h) * sy) - y;
    if (!(w > 0) || !(h > 0)) continue;
    painted++;
    if (r.kind === KIND_FRAME) {
      drawFrame(ctx, r, x, y, w, h, sy, o);
      continue;
    }
    const dim = isDimmed(r, o.isolated);
    ctx.globalAlpha = dim ? 0.14 : 1;
    if (w > 3) {
      x += 0.5;
      w -= 1;
    }
    if (h > 3) {
      y += 0.5;
      h -= 1;
    }
    const t = tones(r.cat, o.dark);
    if (!dim && w * h > 500) {
      const g = ctx.createLinearGradient(x, y, x + w, y + h);
      g.addColorStop(0, t.light);
      g.addColorStop(0.55, t.base);
      g.addColorStop(1, t.dark);
      ctx.fillStyle = g;
    } else {
      ctx.fillStyle = t.base;
    }
    ctx.fillRect(x, y, w, h);
    if (r.kind === KIND_MERGED && w > 6 && h > 6) hatch(ctx, x, y, w, h, o.dark);
    if (r.kind === KIND_FOLDER && w > 6 && h > 6) {
      ctx.strokeStyle = o.dark ? "rgba(255,255,255,0.35)" : "rgba(0,0,0,0.28)";
      ctx.lineWidth = 1;
      ctx.strokeRect(x + 1.5, y + 1.5, w - 3, h - 3);
    }
    if (!dim && w >= 30 && h >= 18) drawTileText(ctx, r, x, y, w, h, o);
    ctx.globalAlpha = 1;
    if (r.mark && w >= 24 && h >= 22) drawTagMarker(ctx, x + w - 12, y + 12, r.mark, o.dark);
  }
  ctx.globalAlpha = 1;
  return painted;
}

function drawFrame(
  ctx: CanvasRenderingContext2D,
  r: TreemapRect,
  x: number,
  y: number,
  w: number,
  h: number,
  sy: number,
  o: PaintOptions,
) {
  ctx.globalAlpha = 1;
  ctx.fillStyle = frameShade(r.depth, o.dark);
  ctx.fillRect(x, y, w, h);
  ctx.strokeStyle = o.dark ? "rgba(0,0,0,0.55)" : "rgba(255,255,255,0.9)";
  ctx.lineWidth = 1;
  ctx.strokeRect(x + 0.5, y + 0.5, w - 1, h - 1);
  const band = r.header * sy;
  if (band < 12) return;
  const mid = y + band / 2;
  if (w > 30) {
    ctx.font = `600 12px ${MAP_FONT}`;
    const nameW = ctx.measureText(r.name).width;
    if (r.name !== "" && nameW <= w - 10) {
      ctx.fillStyle = o.dark ? "#f0efec" : "#0b0b0b";
      ctx.textAlign = "left";
      ctx.fillText(r.name, x + 5, mid);
      ctx.font = `12px ${MAP_FONT}`;
      const value = valueText(r, o.metric);
      const valueW = ctx.measureText(value).width;
      if (nameW + valueW + 22 <= w) {
        ctx.fillStyle = o.dark ? "#a9a89f" : "#52514e";
        ctx.textAlign = "right";
        ctx.fillText(value, x + w - 6, mid);
        ctx.textAlign = "left";
      }
    }
    ctx.font = `12px ${MAP_FONT}`;
  }
  if (r.mark && w > 40) drawTagMarker(ctx, x + w - 12, mid, r.mark, o.dark);
}

function drawTileText(
  ctx: CanvasRenderingContext2D,
  r: TreemapRect,
  x: number,
  y: number,
  w: number,
  h: number,
  o: PaintOptions,
) {
  const label = tileLabel(r);
  if (label === "" || ctx.measureText(label).width > w - 10) return;
  ctx.fillStyle = tileTextColor(r.cat, o.dark);
  ctx.textAlign = "left";
  const value = valueText(r, o.metric);
  if (h >= 36 && ctx.measureText(value).width <= w - 10) {
    ctx.fillText(label, x + 5, y + 12);
    const a = ctx.globalAlpha;
    ctx.globalAlpha = 0.85;
    ctx.fillText(value, x + 5, y + 28);
    ctx.globalAlpha = a;
  } else {
    ctx.fillText(label, x + 5, y + h / 2);
  }
}

function outline(ctx: CanvasRenderingContext2D, r: TreemapRect, width: number, alpha: number, dark: boolean) {
  const inset = width / 2 + 1;
  if (!(r.w > 2 * inset && r.h > 2 * inset)) return;
  ctx.globalAlpha = alpha;
  ctx.lineWidth = width + 3;
  ctx.strokeStyle = dark ? "#0d0d0d" : "#ffffff";
  ctx.strokeRect(r.x + inset, r.y + inset, r.w - 2 * inset, r.h - 2 * inset);
  ctx.lineWidth = width;
  ctx.strokeStyle = dark ? "#f0efec" : "#0b0b0b";
  ctx.strokeRect(r.x + inset, r.y + inset, r.w - 2 * inset, r.h - 2 * inset);
  ctx.globalAlpha = 1;
}

export function drawTreemapOverlay(
  canvas: HTMLCanvasElement,
  o: { w: number; h: number; dpr: number; dark: boolean },
  highlighted: readonly TreemapRect[],
  hovered: TreemapRect | null,
) {
  const ctx = sizeCanvas(canvas, o.w, o.h, o.dpr);
  if (!ctx) return;
  ctx.clearRect(0, 0, o.w, o.h);
  if (highlighted.length > 0) {
    ctx.beginPath();
    ctx.rect(0, 0, o.w, o.h);
    for (const r of highlighted) ctx.rect(r.x, r.y, r.w, r.h);
    ctx.fillStyle = o.dark ? "rgba(13,13,13,0.55)" : "rgba(252,252,251,0.6)";
    ctx.fill("evenodd");
  }
  if (hovered && !highlighted.includes(hovered)) outline(ctx, hovered, 1.5, 0.75, o.dark);
  for (const r of highlighted) outline(ctx, r, 4, 1, o.dark);
}
