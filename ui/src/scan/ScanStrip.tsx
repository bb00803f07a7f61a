// The strip under the explore top bar while a scan runs: bar, percentage and remaining time, live
// counters, the folder being read, the low-load note, the elevated offer and the cancel button.
import { useMemo } from "react";
import { api } from "../api";
import { formatCount, formatDuration, formatSize } from "../format";
import { Icon } from "../frame/icons";
import { useStore } from "../store";
import { AdminOffer } from "./AdminOffer";
import { EtaEstimator, type EtaResult } from "./eta";
import type { ScanProgress } from "./progress";
import "./scan.css";

// One estimator for the scan being shown; a payload of another scan starts a fresh one.
let slot: { scanId: number; estimator: EtaEstimator } | null = null;

export function estimateFor(p: ScanProgress): EtaResult | null {
  if (!((p.workTotal ?? 0) > 0)) return null;
  if (slot === null || slot.scanId !== p.scanId) slot = { scanId: p.scanId, estimator: new EtaEstimator() };
  return slot.estimator.update(p.elapsedMs ?? 0, p.workDone ?? 0, p.workTotal ?? 0);
}

function Counter({ label, value }: { label: string; value: string }) {
  return (
    <span className="strip-counter">
      <span className="muted">{label}</span> <span className="num">{value}</span>
    </span>
  );
}

export function ScanStrip() {
  const progress = useStore((s) => s.progress) as ScanProgress | null;
  const root = useStore((s) => s.root);
  const eta = useMemo(() => (progress && !progress.done ? estimateFor(progress) : null), [progress]);
  if (progress?.done) return null;

  if (!progress) {
    return (
      <div className="scan-strip">
        <div className="progress strip-bar indeterminate">
          <div className="progress-fill" />
        </div>
        <div className="strip-line" role="status" aria-live="polite">
          <span className="strip-title">正在開始掃描 {root}…</span>
        </div>
      </div>
    );
  }

  const current = progress.current ?? "";
  return (
    <div className="scan-strip">
      {eta ? (
        <div
          className="progress strip-bar"
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={eta.pct}
          aria-label="掃描進度"
        >
          <div className="progress-fill" style={{ width: `${eta.pct}%` }} />
        </div>
      ) : (
        <div className="progress strip-bar indeterminate">
          <div className="progress-fill" />
        </div>
      )}
      <div className="strip-line" role="status" aria-live="polite">
        <span className="strip-state">掃描中</span>
        {eta && (
          <>
            <b className="num strip-pct">{eta.pct}%</b>
            <span className="strip-eta">{eta.text}</span>
          </>
        )}
        {progress.lowLoad && (
          <span className="strip-chip" title="一次只讀少量資料夾，對檔案伺服器和其他使用者比較友善">
            低負載模式（對共用磁碟比較友善）
          </span>
        )}
        <Counter label="檔案" value={formatCount(progress.files ?? 0)} />
        <Counter label="資料夾" value={formatCount(progress.dirs ?? 0)} />
        <Counter label="累計大小" value={formatSize(progress.bytes ?? 0)} />
        <Counter label="速度" value={`${formatCount(progress.filesPerSec ?? 0)} 檔/秒`} />
        <Counter label="已用時間" value={formatDuration(progress.elapsedMs ?? 0)} />
        <span className="strip-current" title={current}>
          <span className="muted">目前</span>
          <span className="strip-path path-text">
            <bdi>{current === "" ? "…" : current}</bdi>
          </span>
        </span>
        <span className="strip-actions">
          <AdminOffer compact />
          <button className="btn btn-sm strip-cancel" onClick={() => void api.cancelScan().catch(() => {})}>
            <Icon name="close" />
            取消
          </button>
        </span>
      </div>
    </div>
  );
}
