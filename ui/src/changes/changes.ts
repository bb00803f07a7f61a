// Texts and decisions of the comparison with the previous scan and of the growth chart.
import { pad2 } from "../format";
export { formatDelta as deltaText } from "../format";

/* eslint-disable @typescript-eslint/no-explicit-any */

export interface ChangeRowData {
  path: string;
  id: number | null;
  old: number;
  new: number;
  delta: number;
  isDir: boolean;
  kind: number;
}

export interface ScanChanges {
  state: "none" | "computing" | "ready";
  prevAt: number | null;
  oldTotal: number;
  newTotal: number;
  delta: number | null;
  addedFiles?: number;
  removedFiles?: number;
  resizedFiles?: number;
  folders?: ChangeRowData[];
  added?: ChangeRowData[];
  removed?: ChangeRowData[];
  resized?: ChangeRowData[];
}

export function shortTime(t: number, seconds: boolean): string {
  const d = new Date(t * 1000);
  const s = `${d.getMonth() + 1}/${d.getDate()} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
  return seconds ? `${s}:${pad2(d.getSeconds())}` : s;
}

// Name after the last '/', folder before it.
export function splitPath(path: string): { name: string; folder: string } {
  const i = path.lastIndexOf("/");
  if (i < 0) return { name: path, folder: "" };
  return { name: path.slice(i + 1), folder: path.slice(0, i) };
}

export function bannerShown(c: ScanChanges | null): boolean {
  if (!c || c.state !== "ready" || c.prevAt == null || c.delta == null) return false;
  return !(c.delta === 0 && !c.addedFiles && !c.removedFiles && !c.resizedFiles);
}

// What the comparison poll does after a reply: ask again after 800 ms, or stop.
export function pollAgain(state: string, replies: number): boolean {
  if (state === "computing") return true;
  if (state === "none") return replies < 6;
  return false;
}

export const TREND_H = 220;
export const TREND_LEFT = 64;
export const TREND_TOP = 12;
export const TREND_PLOT_H = 180;
export const TREND_GRID = [0, 0.25, 0.5, 0.75, 1];

const LIGHT = ["#0b0b0b", "#2a78d6", "#eb6834", "#1baf7a", "#eda100", "#e87ba4"];
const DARK = ["#ffffff", "#3987e5", "#d95926", "#199e70", "#c98500", "#d55181"];

export function seriesColor(i: number, dark: boolean): string {
  return (dark ? DARK : LIGHT)[i % 6];
}

export interface TrendScale {
  plotW: number;
  max: number;
  x(i: number): number;
  y(v: number): number;
}

export function trendScale(width: number, n: number, series: [string, number[]][]): TrendScale {
  const plotW = Math.max(10, width - 80);
  let max = 1;
  for (const [, vals] of series) for (const v of vals) max = Math.max(max, v);
  return {
    plotW,
    max,
    x: (i) => TREND_LEFT + (n > 1 ? (i / (n - 1)) * plotW : plotW / 2),
    y: (v) => TREND_TOP + TREND_PLOT_H - (v / max) * TREND_PLOT_H,
  };
}

// Seconds in the labels when the whole history lies within an hour.
export function trendWithSeconds(snaps: { at: number }[]): boolean {
  return snaps.length > 0 && snaps[snaps.length - 1].at - snaps[0].at < 3600;
}

export function trendKey(sel: number, n: number, key: string): number | null {
  if (key === "ArrowLeft") return Math.max(0, sel - 1);
  if (key === "ArrowRight") return Math.min(n - 1, sel + 1);
  if (key === "Home") return 0;
  if (key === "End") return n - 1;
  return null;
}

export type TrendReply = { snaps: any[]; series: [string, number[]][] };
