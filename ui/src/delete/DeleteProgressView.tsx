// Live progress of a running deletion, from the back end's "delete-progress" and "delete-stopping".
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../api";
import { formatCount, formatDuration, formatSize } from "../format";
import { ProgressBar } from "../frame/ProgressBar";
import { EtaEstimator, ETA_PLACEHOLDER } from "../scan/eta";
import { useSubscription } from "../subscribe";
import { deleteFraction, lastTwoParts, type DeleteProgress } from "./logic";

function itemDetail(p: DeleteProgress): string {
  const size = formatSize(p.currentBytes ?? 0);
  const files = p.currentFiles ?? 0;
  if ((p.currentCount ?? 0) > 1) return `（${size}，${formatCount(p.currentCount ?? 0)} 個檔案）`;
  if (files <= 1) return `（${size}）`;
  if (p.permanent) return `（${size}，已刪 ${formatCount(Math.min(p.currentFilesDone ?? 0, files))} / ${formatCount(files)} 個檔案）`;
  return `（${size}，約 ${formatCount(files)} 個檔案；系統正在處理這個資料夾）`;
}

export function DeleteProgressView() {
  const [p, setP] = useState<DeleteProgress | null>(null);
  const [stopping, setStopping] = useState(false);
  const [eta, setEta] = useState(ETA_PLACEHOLDER);
  const [now, setNow] = useState(() => performance.now());
  const shownAt = useRef(performance.now());
  const estimator = useRef(new EtaEstimator());

  const onProgress = useCallback((payload: DeleteProgress) => {
    setP(payload);
    const f = deleteFraction(payload);
    setEta(estimator.current.update(performance.now() - shownAt.current, f * 1_000_000, 1_000_000, payload.phase).text);
  }, []);
  useSubscription(api.onDeleteProgress, onProgress);
  // The payload is not looked at: the event's arrival is the news.
  useSubscription<void>(api.onDeleteStopping, () => setStopping(true));

  const fraction = p ? deleteFraction(p) : 0;
  const busy = p?.phase === "listing" || p?.phase === "probing";
  // The elapsed time is on screen only while counting or probing.
  useEffect(() => {
    if (!busy) return;
    setNow(performance.now());
    const t = setInterval(() => setNow(performance.now()), 500);
    return () => clearInterval(t);
  }, [busy]);
  const pct = Math.round(fraction * 100);
  const elapsed = formatDuration(now - shownAt.current);
  const left = p ? p.total - p.done : 0;
  return (
    <div className="delete-progress">
      <ProgressBar pct={busy ? null : pct} label="刪除進度" />
      {!p ? (
        <p className="muted">準備中…</p>
      ) : (
        <>
          {busy && !stopping ? (
            <p className="delete-phase">
              {p.phase === "listing"
                ? `正在統計 …/${lastTwoParts(p.current ?? "")} 的檔案：已找到 ${formatCount(p.phaseN ?? 0)} 個`
                : `正在檢查能不能整個移到垃圾桶：已檢查 ${formatCount(p.phaseN ?? 0)} / ${formatCount(p.phaseTotal ?? 0)} 個`}
              {` · 已經過 ${elapsed}`}
            </p>
          ) : null}
          <p>
            已處理 {formatSize(p.doneBytes)} / {formatSize(p.totalBytes)}，第 {formatCount(Math.min(Math.max(p.index, 1), Math.max(p.total, 1)))} /{" "}
            {formatCount(p.total)} 項{stopping ? "" : ` · ${eta}`}
          </p>
          {!stopping && left >= 100 && p.totalBytes > 0 && p.doneBytes / p.totalBytes >= 0.9 ? (
            <p className="muted">
              大的項目已經清完；還剩 {formatCount(left)} 個小項目（共 {formatSize(Math.max(0, p.totalBytes - p.doneBytes))}），每個都很小但數量多，要再等一下。
            </p>
          ) : null}
          {stopping ? (
            <p className="status-warn">
              {p.permanent ? "停止中…馬上停下，還沒刪的會留在清理籃。" : "停止中…正在處理的這一項做完就停，其餘的會留在清理籃。"}
            </p>
          ) : p.current ? (
            <p className="muted name-text" title={p.current}>
              正在處理：…/{lastTwoParts(p.current)}
              {itemDetail(p)}
            </p>
          ) : null}
        </>
      )}
    </div>
  );
}
