// Display rules of the move and compression dialogs: stage names, the progress line, the free-space
// change per drive and the finish toast.
import { formatCount, formatDelta, formatSize } from "../format";

/* eslint-disable @typescript-eslint/no-explicit-any */

const STAGES: Record<number, string> = {
  1: "複製中",
  2: "逐一檢查複製的檔案",
  3: "切換成捷徑",
  4: "刪除原來的資料夾",
  5: "完成",
};

export function stageName(stage: unknown): string {
  return typeof stage === "number" ? (STAGES[stage] ?? "準備中") : "準備中";
}

export function moveProgressText(s: any): string {
  return (
    `${stageName(s?.stage)} · ${formatSize(s?.doneBytes ?? 0)} / ${formatSize(s?.totalBytes ?? 0)}` +
    ` · ${formatCount(s?.doneFiles ?? 0)} / ${formatCount(s?.totalFiles ?? 0)} 個檔案`
  );
}

export interface DriveChange {
  drive: string;
  before: string;
  after: string;
  // "+" when the free space did not shrink, else U+2212.
  change: string;
  up: boolean;
}

export function driveChange([drive, before, after]: [string, number, number]): DriveChange {
  return {
    drive,
    before: formatSize(before),
    after: formatSize(after),
    change: formatDelta(after - before),
    up: after > before,
  };
}

// Each drive by its whole mount point: two characters of "/mnt/data" name nothing.
export function moveToast(result: { to: string; drives: [string, number, number][] }, back: boolean): string {
  const drives = result.drives.map(([d, b, a]) => `${d} 可用 ${formatSize(b)} → ${formatSize(a)}`).join("；");
  return `${back ? "已搬回" : "已搬到"} ${result.to}（${drives}）`;
}

export function compressResultLine(r: any, on: boolean): { head: string; after: string; tail: string } {
  const head = `${formatCount(r.files - r.failed)} 個檔案${r.cancelled ? "（中途停止）" : ""}：磁碟上 ${formatSize(r.allocBefore)} → `;
  const saved = r.allocBefore - r.allocAfter;
  return { head, after: formatSize(r.allocAfter), tail: `${on && saved > 0 ? `，省下 ${formatSize(saved)}` : ""}。` };
}

export function compressFailureText(r: any): string | null {
  if (!(r.failed > 0)) return null;
  return `有 ${formatCount(r.failed)} 個檔案沒有變更（可能正在使用或沒有權限），例如：${r.failures?.[0] ?? ""}`;
}
