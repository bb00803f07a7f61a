// One line above the status bar: the current folder's name and figures, and the share of its five
// largest items when it has more than five.
import { useEffect, useState } from "react";
import { api } from "../api";
import { useNodeInfo } from "../explore/actions";
import { Glyph } from "../explore/rowParts";
import { formatCount, formatDateTime, formatPercent, formatSize } from "../format";
import { useStore } from "../store";
import "./analysis.css";

/* eslint-disable @typescript-eslint/no-explicit-any */

function useTop5(id: number, scanId: number | null, tick: number): { key: string; total: number; top5Sum: number } | null {
  const [v, setV] = useState<{ key: string; total: number; top5Sum: number } | null>(null);
  const key = `${scanId}|${id}|${tick}`;
  useEffect(() => {
    if (scanId === null) return;
    let live = true;
    api.children(id, "size", true, 0, 0).then(
      (p: any) => live && setV({ key, total: p.total, top5Sum: p.top5Sum }),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [key, id, scanId]);
  return v && v.key === key ? v : null;
}

export function CurrentFolderSummary() {
  const current = useStore((s) => s.current);
  const scanId = useStore((s) => s.scanId);
  const tick = useStore((s) => s.tick);
  const advanced = useStore((s) => s.mode === "advanced");
  const info = useNodeInfo(current);
  const top = useTop5(current, scanId, tick);
  if (!info) return <div className="folder-summary" aria-label="目前資料夾摘要" />;
  const pair = (label: string, value: string, strong = false) => (
    <span className="fs-pair num">
      {label} {strong ? <b>{value}</b> : <span>{value}</span>}
    </span>
  );
  return (
    <div className="folder-summary" aria-label="目前資料夾摘要">
      <Glyph isDir open color="" />
      <span className="fs-name" title={info.path}>
        {info.name}
      </span>
      {pair("大小", formatSize(info.size), true)}
      {advanced ? pair("實際占用", formatSize(info.alloc)) : null}
      {pair("檔案", formatCount(info.files))}
      {advanced ? pair("資料夾", formatCount(info.dirs)) : null}
      {pair("最後修改", formatDateTime(info.mtime))}
      {top && top.total > 5 && info.size > 0 ? (
        <span className="fs-top5 fs-pair num" title="前 5 大項目合計占目前資料夾的比例">
          前 5 大項目占 <b>{formatPercent(top.top5Sum, info.size)}</b>
        </span>
      ) : null}
    </div>
  );
}
