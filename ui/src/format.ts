// Shared display forms of sizes, counts, percentages, dates and durations (Traditional Chinese),
// and the path crumbs and row emphasis used by lists and trees.

const SIZE_UNITS = ["KB", "MB", "GB", "TB", "PB"];

// toFixed rounds the exact binary value with ties going up, which is the rounding the sizes promise.
export function formatSize(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "—";
  if (bytes < 1024) return `${bytes} B`;
  let v = bytes / 1024;
  let unit = 0;
  while (v >= 1024 && unit < SIZE_UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  let text = v.toFixed(1);
  if (text === "1024.0" && unit < SIZE_UNITS.length - 1) {
    v /= 1024;
    unit++;
    text = v.toFixed(1);
  }
  return `${text} ${SIZE_UNITS[unit]}`;
}

// A change in size with its sign: "+" when it did not shrink, else U+2212.
export function formatDelta(bytes: number): string {
  return (bytes >= 0 ? "+" : "\u2212") + formatSize(Math.abs(bytes));
}

const countFormat = new Intl.NumberFormat("zh-TW", { maximumFractionDigits: 0, useGrouping: true });

export function formatCount(n: number): string {
  // Math.round sends halves upward; the formatter would round them away from zero.
  return countFormat.format(Math.round(n));
}

export function formatPercent(part: number, whole: number): string {
  if (!(whole > 0)) return "0.0%";
  const p = (part / whole) * 100;
  if (p > 0 && p < 0.1) return "<0.1%";
  return `${p.toFixed(1)}%`;
}

export const pad2 = (n: number) => String(n).padStart(2, "0");

function ymd(d: Date): string {
  return `${d.getFullYear()}/${pad2(d.getMonth() + 1)}/${pad2(d.getDate())}`;
}

function hm(d: Date): string {
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

export function formatDate(secs: number | null | undefined): string {
  if (!secs) return "—";
  return ymd(new Date(secs * 1000));
}

export function formatDateTime(secs: number | null | undefined): string {
  if (!secs) return "—";
  const d = new Date(secs * 1000);
  return `${ymd(d)} ${hm(d)}`;
}

export function formatDuration(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)} 毫秒`;
  const secs = ms / 1000;
  if (secs < 60) return `${secs.toFixed(1)} 秒`;
  // Rounded as a whole before splitting, so 119.6 s reads "2 分 0 秒" rather than "1 分 60 秒".
  const whole = Math.round(secs);
  return `${Math.floor(whole / 60)} 分 ${whole % 60} 秒`;
}

// A play length as m:ss, or h:mm:ss from an hour on.
export function durationText(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  if (s >= 3600) return `${Math.floor(s / 3600)}:${pad2(Math.floor((s % 3600) / 60))}:${pad2(s % 60)}`;
  return `${Math.floor(s / 60)}:${pad2(s % 60)}`;
}

function localMidnight(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

export function formatDayTime(secs: number, nowSecs: number = Date.now() / 1000): string {
  const d = new Date(secs * 1000);
  // Rounded because a day across a daylight-saving change is not 24 hours long.
  const days = Math.round((localMidnight(new Date(nowSecs * 1000)) - localMidnight(d)) / 86_400_000);
  if (days === 0) return `今天 ${hm(d)}`;
  if (days === 1) return `昨天 ${hm(d)}`;
  return `${ymd(d)} ${hm(d)}`;
}

// Crumbs of a scan root: "/" for the file-system root, then one part per component.
export function rootPathParts(root: string): string[] {
  const parts = root.split("/").filter((p) => p !== "");
  if (root.startsWith("/")) return ["/", ...parts];
  if (parts.length === 0) return [];
  return [`${parts[0]}/`, ...parts.slice(1)];
}

// The last component of a path, trailing "/" ignored; "/" stays itself. Names are bytes: only "/"
// separates components, a newline or backslash inside a name stays part of it.
export function lastComponent(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  return trimmed.slice(trimmed.lastIndexOf("/") + 1) || path;
}

export type Heat = "top" | "minor" | "";

export function heatClass(value: number, parentValue: number, top: boolean): Heat {
  if (top && value > 0) return "top";
  if (parentValue > 0 && value / parentValue < 0.01) return "minor";
  return "";
}
