// Pure rules of the duplicates page: which copies to tick, folder choices, the differing parts of
// folder paths, media ticking, and the small texts shared by the five finders.

export const MODEL_EXTENSIONS = ["safetensors", "ckpt", "gguf", "ggml", "pth", "pt", "onnx"];

const MIB = 1024 * 1024;
export const SAME_SIZE_CHOICES = [
  { label: "1 MB 以上", bytes: MIB },
  { label: "10 MB 以上", bytes: 10 * MIB },
  { label: "100 MB 以上", bytes: 100 * MIB },
];
export const IMAGE_SIZE_CHOICES = [
  { label: "100 KB 以上", bytes: 102400 },
  { label: "1 MB 以上", bytes: MIB },
];
export const VIDEO_MIN_SIZE = MIB;

export const IMAGE_RANGE = { min: 1, max: 12, initial: 4 };
export const VIDEO_RANGE = { min: 4, max: 30, initial: 14 };

// More than this many ticked items ask before going into the basket.
export const CONFIRM_ABOVE = 100;

export type Scope = "all" | "current";
export const scopeNode = (scope: Scope, current: number) => (scope === "all" ? 0 : current);

export interface CopyRow {
  id: number;
  name: string;
  folder: string;
  size: number;
  mtime: number;
  tag?: number;
  kept?: boolean;
}

// "{folder}/{name}" the way the tree joins paths: no doubled "/" below the root.
export function rowPath(r: { folder: string; name: string }): string {
  return r.folder.endsWith("/") ? r.folder + r.name : `${r.folder}/${r.name}`;
}

export const isKeepMarked = (r: { tag?: number; kept?: boolean }) => r.tag === 1 || !!r.kept;

export type KeepMode = "newest" | "oldest" | "shortest" | "folder";

const charCount = (s: string) => [...s].length;

export function keepIndex(rows: readonly CopyRow[], mode: KeepMode, folder = ""): number {
  if (mode === "folder") {
    const f = folder.toLowerCase();
    const below = f.endsWith("/") ? f : f + "/";
    return rows.findIndex((r) => r.folder.toLowerCase() === f || rowPath(r).toLowerCase().startsWith(below));
  }
  // Greater is better; only a strictly better row replaces the earlier one.
  const score = (r: CopyRow) => (mode === "newest" ? r.mtime : mode === "oldest" ? -r.mtime : -charCount(rowPath(r)));
  let best = -1;
  rows.forEach((r, i) => {
    if (best < 0 || score(r) > score(rows[best])) best = i;
  });
  return best;
}

export function extraCopies(rows: readonly CopyRow[], locked: readonly number[], mode: KeepMode, folder = ""): number[] {
  const lockedSet = new Set(locked);
  const unlocked = rows.filter((r) => !lockedSet.has(r.id));
  const candidates = unlocked.filter((r) => !isKeepMarked(r));
  if (unlocked.some(isKeepMarked)) return candidates.map((r) => r.id);
  if (candidates.length < 2) return [];
  const keep = keepIndex(candidates, mode, folder);
  if (keep < 0) return [];
  return candidates.filter((_, i) => i !== keep).map((r) => r.id);
}

export interface DupeGroup {
  size: number;
  wasted: number;
  rows: CopyRow[];
  locked: number[];
  lockedWhy: string[];
}

// The folders offered for "keep the copy in this folder": most unlocked copies first.
export function folderChoices(groups: readonly DupeGroup[], groupLimit = 200, folderLimit = 40): string[] {
  const counts = new Map<string, number>();
  for (const g of groups.slice(0, groupLimit)) {
    const locked = new Set(g.locked);
    for (const r of g.rows) if (!locked.has(r.id)) counts.set(r.folder, (counts.get(r.folder) ?? 0) + 1);
  }
  return [...counts.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, folderLimit)
    .map(([f]) => f);
}

export interface PathPart {
  text: string;
  same: boolean;
}

export function pathDiffParts(paths: readonly string[]): PathPart[][] {
  if (paths.length < 2) return paths.map((p) => [{ text: p, same: false }]);
  const split = paths.map((p) => p.split("/"));
  const r = Math.min(...split.map((s) => s.length));
  const lower = split.map((s) => s.map((x) => x.toLowerCase()));
  let prefix = 0;
  while (prefix < r - 1 && lower.every((s) => s[prefix] === lower[0][prefix])) prefix++;
  let suffix = 0;
  const tail = (s: string[], k: number) => s[s.length - 1 - k];
  while (suffix < r - prefix - 1 && split.every((s) => tail(s, suffix) === tail(split[0], suffix))) suffix++;
  return split.map((s) => {
    const parts: PathPart[] = [];
    if (prefix > 0) parts.push({ text: s.slice(0, prefix).join("/") + "/", same: true });
    parts.push({ text: s.slice(prefix, s.length - suffix).join("/"), same: false });
    if (suffix > 0) parts.push({ text: "/" + s.slice(s.length - suffix).join("/"), same: true });
    return parts;
  });
}

export interface MediaItem {
  id: number;
  path: string;
  name: string;
  folder: string;
  size: number;
  mtime: number;
  width: number;
  height: number;
  duration?: number;
  kept?: boolean;
}

export type MediaMode = "resolution" | "largest" | "newest";

function mediaScore(m: MediaItem, mode: MediaMode): [number, number] {
  const pixels = m.width * m.height;
  if (mode === "resolution") return [pixels, m.size];
  if (mode === "largest") return [m.size, pixels];
  return [m.mtime, m.size];
}

export function mediaExtras(groups: readonly MediaItem[][], mode: MediaMode): number[] {
  const out: number[] = [];
  for (const g of groups) {
    if (g.some((m) => m.kept)) {
      for (const m of g) if (!m.kept) out.push(m.id);
      continue;
    }
    let best = 0;
    g.forEach((m, i) => {
      const [a, b] = mediaScore(m, mode);
      const [ba, bb] = mediaScore(g[best], mode);
      if (a > ba || (a === ba && b > bb)) best = i;
    });
    g.forEach((m, i) => {
      if (i !== best) out.push(m.id);
    });
  }
  return out;
}

export function isLongImage(width: number, height: number): boolean {
  return Math.max(width, height) / Math.max(1, Math.min(width, height)) > 3;
}


export const elapsedText = (ms: number | null | undefined) => `${((ms ?? 0) / 1000).toFixed(1)} 秒`;

export function jobProgressLine(label: string, done: number, total: number, cacheHits: number): string {
  let line = total > 0 ? `${label} · ${Math.round((done / total) * 100)} %` : `${label} · 準備中…`;
  if (cacheHits > 0) line += ` · ${cacheHits} 個用上次的結果`;
  return line + " · 可以先去看別的分頁";
}

// Sequence patterns carry "#" for each digit run; the page shows them as "…".
export const patternText = (pattern: string) => pattern.replaceAll("#", "…");
