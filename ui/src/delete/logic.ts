// The delete flow's pure parts: rows grouped by reason with their common folder, the trash capacity
// warning, the progress fraction, the permanent-deletion note and the summary of what was freed.
import { formatSize } from "../format";

export interface ReasonRow {
  id: number;
  path: string;
  reason: string;
}

export interface ReasonGroup<R extends ReasonRow = ReasonRow> {
  reason: string;
  rows: R[];
  folder: string;
}

function parentOf(path: string): string {
  const at = path.lastIndexOf("/");
  return at <= 0 ? path : path.slice(0, at);
}

// The longest folder all paths share; "" when that is only "/", so a bare mount is never shown.
export function commonFolder(paths: readonly string[]): string {
  if (paths.length === 0) return "";
  let common = parentOf(paths[0]).split("/");
  for (const p of paths.slice(1)) {
    const parts = parentOf(p).split("/");
    let n = 0;
    // Exact parts: on Linux two names that differ only by case are two folders.
    while (n < common.length && n < parts.length && common[n] === parts[n]) n++;
    common = common.slice(0, n);
  }
  return common.length > 1 ? common.join("/") : "";
}

// Largest group first; equal counts keep the order in which their reasons first appeared.
export function groupByReason<R extends ReasonRow>(rows: readonly R[]): ReasonGroup<R>[] {
  const groups: ReasonGroup<R>[] = [];
  const byReason = new Map<string, ReasonGroup<R>>();
  for (const r of rows) {
    let g = byReason.get(r.reason);
    if (!g) {
      g = { reason: r.reason, rows: [], folder: "" };
      byReason.set(r.reason, g);
      groups.push(g);
    }
    g.rows.push(r);
  }
  for (const g of groups) g.folder = commonFolder(g.rows.map((r) => r.path));
  return groups.map((g, i) => ({ g, i })).sort((a, b) => b.g.rows.length - a.g.rows.length || a.i - b.i).map((x) => x.g);
}

export interface BinState {
  items?: number;
  bytes: number;
  capacity: number | null;
  disabled: boolean;
}

export function binCapacityWarning(selected: number, bin: BinState | null | undefined): string | null {
  if (!bin || bin.disabled || !bin.capacity) return null;
  const room = Math.max(0, bin.capacity - bin.bytes);
  if (selected > bin.capacity) {
    return `這些項目共 ${formatSize(selected)}，比垃圾桶的上限 ${formatSize(bin.capacity)} 還大。放進垃圾桶不會釋放空間，而且會很慢。可以重建的快取建議取消勾選「移到垃圾桶」，直接刪除。`;
  }
  if (selected > room) {
    return `垃圾桶已經有 ${formatSize(bin.bytes)}（上限 ${formatSize(bin.capacity)}），放不下這些項目的 ${formatSize(selected)}。放進去不會釋放空間，而且會很慢；可以重建的快取建議取消勾選「移到垃圾桶」，直接刪除。`;
  }
  return null;
}

export interface DeleteProgress {
  doneBytes: number;
  totalBytes: number;
  done: number;
  index: number;
  total: number;
  doneFiles?: number;
  totalFiles?: number;
  current?: string;
  currentBytes?: number;
  currentFiles?: number;
  currentCount?: number;
  currentFilesDone?: number;
  permanent?: boolean;
  phase?: string;
  phaseN?: number;
  phaseTotal?: number;
}

// Every item weighs as much as 20 files, so many small items still move the bar.
export function deleteFraction(p: DeleteProgress): number {
  if (typeof p.totalFiles !== "number" || typeof p.doneFiles !== "number") {
    return p.totalBytes > 0 ? Math.min(1, p.doneBytes / p.totalBytes) : 0;
  }
  const den = p.totalFiles + 20 * p.total;
  if (den <= 0) return 0;
  return Math.min(1, (Math.min(p.doneFiles, p.totalFiles) + 20 * Math.min(p.done, p.total)) / den);
}

export function permanentNote(freed: number | null, skipped: boolean, selected: number): string {
  if (typeof freed === "number" && !skipped) return `會直接刪除，無法還原，立刻釋放約 ${formatSize(freed)}。`;
  return `會直接刪除，無法還原，最多釋放 ${formatSize(selected)}。`;
}

export const LINK_NOTE = "有些檔案在別的地方還有連結（例如專案的 .venv），所以不會全部釋放。";

export function driveLabel(drive: string): string {
  return drive.length > 1 ? drive.replace(/\/+$/, "") : drive;
}

// The freed line after a permanent deletion, and the note when far less was freed than deleted.
export function freedSummary(r: { bytes: number; freeBefore: number | null; freeAfter: number | null; drive: string }): {
  text: string;
  linkNote: string | null;
} {
  if (typeof r.freeBefore !== "number" || typeof r.freeAfter !== "number") {
    return { text: `已刪除 ${formatSize(r.bytes)} 的檔案。`, linkNote: null };
  }
  const gained = Math.max(0, r.freeAfter - r.freeBefore);
  const text = `已刪除 ${formatSize(r.bytes)} 的檔案；${driveLabel(r.drive)} 的可用空間增加了 ${formatSize(gained)}。`;
  const gap = Math.max(100 * 1024 * 1024, 0.2 * r.bytes);
  return { text, linkNote: r.bytes - gained > gap ? LINK_NOTE : null };
}

// "…/{last two parts}" of a path, for lines that must stay short.
export function lastTwoParts(path: string): string {
  return path.split("/").filter(Boolean).slice(-2).join("/");
}
