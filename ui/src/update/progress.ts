// What the download progress shows for the latest "update-progress" payload.
import { formatSize } from "../format";

export type Progress = { done: number; total: number | null };

export function progressView(p: Progress | null): { pct: number | null; text: string } {
  if (!p) return { pct: null, text: "正在連線到更新伺服器…" };
  if (p.total == null || p.total <= 0) return { pct: null, text: `已下載 ${formatSize(p.done)}` };
  return { pct: Math.min(100, (p.done / p.total) * 100), text: `已下載 ${formatSize(p.done)} / ${formatSize(p.total)}` };
}
