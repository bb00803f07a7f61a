// The space map's page-side logic that needs no canvas: decoding the packed layout reply, hit
// testing, which records the selection outlines, tooltip placement, colours and label texts.
import { formatCount, formatSize } from "../format";

export const KIND_FILE = 0;
export const KIND_FRAME = 1;
export const KIND_MERGED = 2;
export const KIND_FOLDER = 3;

export interface TreemapRect {
  x: number;
  y: number;
  w: number;
  h: number;
  node: number;
  count: number;
  name: string;
  kind: number;
  depth: number;
  size: number;
  cat: number;
  header: number;
  aux: number;
  mark: number;
  hl: number;
}

const RECORD = 48;
const utf8 = new TextDecoder("utf-8");

// A short or inconsistent reply must not throw inside the view: the count is clamped to the records
// the reply holds and every name slice to the names area.
export function decodeTreemap(reply: ArrayBuffer | Uint8Array): TreemapRect[] {
  const bytes = reply instanceof Uint8Array ? reply : new Uint8Array(reply);
  if (bytes.byteLength < 8) return [];
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const claimed = view.getUint32(0, true);
  const namesLen = view.getUint32(4, true);
  const n = Math.min(claimed, Math.floor((bytes.byteLength - 8) / RECORD));
  const namesStart = Math.min(bytes.byteLength, 8 + RECORD * claimed);
  const namesEnd = Math.min(bytes.byteLength, namesStart + namesLen);
  const names = bytes.subarray(namesStart, namesEnd);
  const out: TreemapRect[] = new Array(n);
  for (let i = 0; i < n; i++) {
    const at = 8 + RECORD * i;
    const off = view.getUint32(at + 24, true);
    const len = view.getUint16(at + 28, true);
    let name = "";
    if (len > 0 && off < names.length) name = utf8.decode(names.subarray(off, Math.min(names.length, off + len)));
    out[i] = {
      x: view.getFloat32(at, true),
      y: view.getFloat32(at + 4, true),
      w: view.getFloat32(at + 8, true),
      h: view.getFloat32(at + 12, true),
      node: view.getUint32(at + 16, true),
      count: view.getUint32(at + 20, true),
      name,
      kind: view.getUint8(at + 30),
      depth: view.getUint8(at + 31),
      size: view.getFloat64(at + 32, true),
      cat: view.getUint8(at + 40),
      header: view.getUint8(at + 41),
      aux: view.getUint8(at + 42),
      mark: view.getUint8(at + 43),
      hl: view.getUint8(at + 44),
    };
  }
  return out;
}

// The innermost record under the point: records come frame first, so the last one that holds it.
export function hitTest(rects: readonly TreemapRect[], x: number, y: number): TreemapRect | null {
  for (let i = rects.length - 1; i >= 0; i--) {
    const r = rects[i];
    if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) return r;
  }
  return null;
}

export interface SelectionView {
  current: number;
  selected: number | null;
  selectedPath: readonly number[];
  multi: readonly number[];
}

// The records that get the selection outline.
export function highlightedRects(rects: readonly TreemapRect[], s: SelectionView): TreemapRect[] {
  if (s.multi.length > 1) {
    const ids = new Set(s.multi);
    return rects.filter((r) => r.kind !== KIND_MERGED && ids.has(r.node));
  }
  if (s.selected === null || s.selected === s.current) return [];
  const at = s.selectedPath.indexOf(s.current);
  if (at < 0) return [];
  const byNode = new Map<number, TreemapRect>();
  for (const r of rects) if (r.kind !== KIND_MERGED && !byNode.has(r.node)) byNode.set(r.node, r);
  for (let i = s.selectedPath.length - 1; i > at; i--) {
    const r = byNode.get(s.selectedPath[i]);
    if (r) return [r];
  }
  return [];
}

export const TOOLTIP_W = 340;
const TOOLTIP_H = 140;

export function tooltipPosition(px: number, py: number, boxW: number, boxH: number): { left: number; top: number } {
  let left = px + 16;
  let top = py + 18;
  if (left + TOOLTIP_W > boxW) left = px - 356;
  if (top + TOOLTIP_H > boxH) top = py - 158;
  return { left: Math.max(4, left), top: Math.max(4, top) };
}

// "#rrggbb" mixed toward white (toward > 0) or black, per channel, rounded.
export function mixColor(hex: string, toward: "white" | "black", share: number): string {
  const v = parseInt(hex.slice(1), 16);
  const target = toward === "white" ? 255 : 0;
  const ch = (c: number) => Math.round(c + (target - c) * share);
  const r = ch((v >> 16) & 255),
    g = ch((v >> 8) & 255),
    b = ch(v & 255);
  return `#${((1 << 24) | (r << 16) | (g << 8) | b).toString(16).slice(1)}`;
}

export interface Tones {
  base: string;
  light: string;
  dark: string;
}

export function tonesOf(base: string, darkTheme: boolean): Tones {
  return {
    base,
    light: mixColor(base, "white", darkTheme ? 0.16 : 0.24),
    dark: mixColor(base, "black", darkTheme ? 0.28 : 0.2),
  };
}

export function frameShade(depth: number, darkTheme: boolean): string {
  return darkTheme
    ? `hsl(48 4% ${Math.min(34, 17 + 3.5 * depth)}%)`
    : `hsl(48 8% ${Math.max(62, 87 - 4.5 * depth)}%)`;
}

export function mapBackground(darkTheme: boolean): string {
  return darkTheme ? "#1a1a19" : "#fcfcfb";
}

// The figure shown beside a name: files under metric files, bytes otherwise.
export function valueText(r: TreemapRect, metric: string): string {
  return metric === "files" ? `${formatCount(r.count)} 個檔案` : formatSize(r.size);
}

export function mergedLabel(r: TreemapRect): string {
  return `${formatCount(r.count)} ${r.aux === 1 ? "個項目" : "個檔案"}`;
}

export function tileLabel(r: TreemapRect): string {
  return r.kind === KIND_MERGED ? mergedLabel(r) : r.name;
}

export function tooltipTitle(r: TreemapRect, path: string): string {
  if (r.kind !== KIND_MERGED) return path;
  return `${path} 裡的 ${mergedLabel(r)}（太小，合成一塊顯示）`;
}

export function markText(mark: number): string {
  if (mark === 1) return "（已標記保留）";
  if (mark === 2) return "（已標記待檢視）";
  return "";
}

// Dimmed records are drawn faint and without text.
export function isDimmed(r: TreemapRect, isolated: number | null): boolean {
  return (isolated !== null && r.cat !== isolated) || r.hl === 0;
}

// Where a double click leads: into frames, folder tiles and blocks of another folder.
export function enterTarget(r: TreemapRect, current: number): number | null {
  if (r.kind === KIND_FRAME || r.kind === KIND_FOLDER) return r.node;
  if (r.kind === KIND_MERGED && r.node !== current) return r.node;
  return null;
}
