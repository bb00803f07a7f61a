// The one-line status bar at the foot of the explore view: scan state, totals, skipped and unreadable
// folders, free space of the drive, the root, the read method and the rights the program runs with.
import { Fragment, useEffect, useState, type ReactNode } from "react";
import { api } from "../api";
import { formatCount, formatDayTime, formatDuration, formatSize } from "../format";
import { Icon } from "../frame/icons";
import { useStore } from "../store";
import { AdminOffer } from "./AdminOffer";
import type { ScanProgress } from "./progress";

export function scanStateText(p: Pick<ScanProgress, "done" | "cancelled" | "elapsedMs" | "mode" | "scannedAt"> | null): string {
  if (!p) return "準備掃描…";
  const d = formatDuration(p.elapsedMs ?? 0);
  if (!p.done) return `掃描中 · 已用時間 ${d}`;
  if (p.cancelled) return `已停止（只掃了一部分） · 用了 ${d}`;
  // A saved result's time is how long it took to open, not how long the scan took.
  if (p.mode === "saved" && p.scannedAt) return `${formatDayTime(p.scannedAt)} 的掃描結果 · ${d} 內打開，沒有重新讀取磁碟`;
  return `掃描完成 · 用了 ${d}`;
}

interface Totals {
  files: number;
  dirs: number;
  bytes: number;
}

// Once the scan is done the root node's totals are the truth; the payload stands in until they arrive.
function useTotals(p: ScanProgress | null, scanId: number | null, tick: number): Totals | null {
  const [root, setRoot] = useState<{ scanId: number; totals: Totals } | null>(null);
  const done = !!p?.done;
  useEffect(() => {
    if (!done || scanId === null) return;
    let live = true;
    api.nodeInfo(0).then(
      (n) => {
        if (live && n) setRoot({ scanId, totals: { files: n.files, dirs: n.dirs, bytes: n.size } });
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [done, scanId, tick]);
  if (!p) return null;
  if (done && root && root.scanId === scanId) return root.totals;
  return { files: p.files ?? 0, dirs: p.dirs ?? 0, bytes: p.bytes ?? 0 };
}

// Free space of the drive holding a finished scan's root; a network mount shows none.
function useFreeSpace(root: string | null, done: boolean, tick: number): { letter: string; free: number } | null {
  const [free, setFree] = useState<{ key: string; letter: string; free: number } | null>(null);
  const key = `${root}|${done}|${tick}`;
  useEffect(() => {
    if (!done || !root || !root.startsWith("/")) return;
    let live = true;
    api.volumeInfo(root).then(
      (v) => {
        if (!live) return;
        setFree(v && v.ready && v.kind !== "network" ? { key, letter: v.letter, free: v.free } : null);
      },
      () => live && setFree(null),
    );
    return () => {
      live = false;
    };
  }, [key, root, done]);
  if (!done || !free || !free.key.startsWith(`${root}|true|`)) return null;
  return free;
}

export function StatusBar() {
  const progress = useStore((s) => s.progress) as ScanProgress | null;
  const root = useStore((s) => s.root);
  const scanId = useStore((s) => s.scanId);
  const tick = useStore((s) => s.tick);
  const advanced = useStore((s) => s.mode === "advanced");
  const elevated = useStore((s) => s.elevated);
  const totals = useTotals(progress, scanId, tick);
  const done = !!progress?.done;
  const free = useFreeSpace(root, done, tick);

  const left: ReactNode[] = [<span key="state">{scanStateText(progress)}</span>];
  if (totals) {
    left.push(<span key="files">{formatCount(totals.files)} 個檔案</span>);
    if (advanced) left.push(<span key="dirs">{formatCount(totals.dirs)} 個資料夾</span>);
    left.push(<span key="bytes">共 {formatSize(totals.bytes)}</span>);
  }
  const excluded = progress?.excluded ?? 0;
  if (excluded > 0)
    left.push(
      <span key="excluded" title="依「設定 → 不要掃描這些」沒有掃描的資料夾，大小不算進去">
        排除了 {formatCount(excluded)} 個資料夾
      </span>,
    );
  const errors = progress?.errors ?? 0;
  if (errors > 0) {
    const lost = !!progress?.lost;
    left.push(
      <span
        key="errors"
        className="status-warn"
        title={lost ? "磁碟在掃描途中不見了，這些資料夾沒有讀到" : "這些資料夾沒有權限讀取，大小沒有算進去"}
      >
        <Icon name="warning" />
        {formatCount(errors)} {lost ? "個資料夾沒有讀到" : "個資料夾沒有權限讀取"}
      </span>,
    );
  }

  const right: ReactNode[] = [];
  if (free)
    right.push(
      <b key="free">
        {free.letter} 剩餘 {formatSize(free.free)}
      </b>,
    );
  if (root)
    right.push(
      <span key="root" className="status-root name-text" title={root}>
        {root}
      </span>,
    );
  if (progress?.mode === "mft")
    right.push(
      <span
        key="mft"
        className="status-good"
        title="系統管理員身分掃描整顆磁碟時，直接讀取磁碟目錄表：連一般權限讀不到的資料夾也算得到"
      >
        直接讀取磁碟目錄表
      </span>,
    );
  if (!elevated && done) right.push(<AdminOffer key="admin" compact quiet={!progress?.slow} />);
  if (advanced)
    right.push(
      <span
        key="rights"
        className={elevated ? "status-good" : undefined}
        title="一般權限下，少數系統資料夾可能讀不到"
      >
        <Icon name="shield" />
        {elevated ? "系統管理員權限" : "一般權限"}
      </span>,
    );

  const withRules = (items: ReactNode[]) =>
    items.map((item, i) => (
      <Fragment key={i}>
        {i > 0 && <span className="status-rule" />}
        {item}
      </Fragment>
    ));
  return (
    <footer className="status-bar num">
      {withRules(left)}
      <span className="spacer" />
      {withRules(right)}
    </footer>
  );
}
