// Display rules of the marks and history dialogs: kind names and how an entry names its items.
import { formatCount, lastComponent } from "../format";

export const historyKindNames: Record<string, string> = {
  recycle: "送到垃圾桶",
  delete: "永久刪除",
  move: "搬到別顆磁碟",
  "move-back": "搬回來",
  merge: "合併重複檔",
};

export interface HistoryItem {
  path: string;
  size: number;
  ok: boolean;
}

export interface HistoryEntry {
  id: number;
  at: number;
  kind: string;
  items: HistoryItem[];
  bytes: number;
  note: string;
  target: string | null;
  undone: number | null;
}

export function parentFolder(path: string): string {
  const cut = path.lastIndexOf("/");
  if (cut < 0) return "";
  return cut === 0 ? "/" : path.slice(0, cut);
}

export function entryItemsText(entry: Pick<HistoryEntry, "items" | "target">): string {
  const first = entry.items[0];
  let text = first ? lastComponent(first.path) : "";
  if (entry.items.length > 1) text += ` 等 ${formatCount(entry.items.length)} 項`;
  if (entry.target) text += ` → ${entry.target}`;
  return text;
}
