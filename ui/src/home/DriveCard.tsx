// One drive on the home view: capacity, free space with its severity, what could be cleaned, the last
// saved scan with its growth, and the scan button.
import type { KeyboardEvent } from "react";
import { formatDayTime, formatDelta, formatSize, lastComponent } from "../format";
import { Icon } from "../frame/icons";
import { useStore } from "../store";
import { beginScan } from "./beginScan";
import {
  driveSeverity,
  freePercent,
  kindLabel,
  scanButtonState,
  SEVERITY_LABELS,
  unavailableText,
  type DriveEntry,
  type Estimate,
  type SavedResult,
  type VolumeInfo,
} from "./drives";

export interface DriveCardProps {
  drive: DriveEntry;
  volume: VolumeInfo | undefined;
  selected: boolean;
  onSelect: () => void;
  onScan: () => void;
  // null: no estimate yet (before a scan, or before the suggestions exist).
  reclaim: Estimate | null;
  saved: SavedResult | null;
}

function ReclaimLine({ reclaim }: { reclaim: Estimate | null }) {
  if (!reclaim)
    return (
      <div className="card-reclaim">
        可清理空間：<span className="muted">掃描後才知道</span>
      </div>
    );
  const tip = `依 ${reclaim.root} 的掃描結果；只算「安全」與「建議先看一下」${reclaim.honest ? "，和其他地方共用的檔案不算" : ""}`;
  return (
    <div className="card-reclaim" title={tip}>
      {reclaim.honest ? "實際可釋放約" : "可清理約"} <b className="good-ink">{formatSize(reclaim.bytes)}</b>
      <span className="muted">（{reclaim.root}）</span>
    </div>
  );
}

function ChangeLine({ saved }: { saved: SavedResult }) {
  if (!saved.prev) return null;
  const [prevAt, prevBytes] = saved.prev;
  const grew = saved.bytes >= prevBytes;
  const prevTime = formatDayTime(prevAt);
  const time = formatDayTime(saved.scannedAt);
  return (
    <div
      className="card-change"
      title={`${saved.root}：${prevTime} 掃描時 ${formatSize(prevBytes)} → ${time} ${formatSize(saved.bytes)}`}
    >
      <span className={grew ? "change-badge grow" : "change-badge shrink"}>
        {`比上次 ${formatDelta(saved.bytes - prevBytes)}`}
      </span>
      <span className="muted">
        （{prevTime} → {time}）
      </span>
    </div>
  );
}

export function DriveCard({ drive, volume, selected, onSelect, onScan, reclaim, saved }: DriveCardProps) {
  const advanced = useStore((s) => s.mode === "advanced");
  const sev = volume ? driveSeverity(volume) : "unknown";
  const known = volume !== undefined;
  // A mount point is a path, not a drive letter: the card names it by its label or last component and
  // shows the whole path on a line of its own.
  const title = volume?.label || lastComponent(drive.root);
  const side = advanced && volume?.fs ? `${volume.fs} · ${kindLabel(drive.kind)}` : kindLabel(drive.kind);
  const used = volume && volume.total > 0 ? 100 - freePercent(volume) : 0;
  const scan = scanButtonState(drive, volume);

  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      onSelect();
    }
  };

  let cls = `drive-card sev-${sev}`;
  if (selected) cls += " selected";
  if (!known) cls += " loading";

  return (
    <div className={cls} role="option" aria-selected={selected} tabIndex={0} onClick={onSelect} onKeyDown={onKey}>
      <div className="card-head">
        <Icon name={drive.kind === "network" ? "network" : "disk"} />
        <span className="card-letter name-text" title={title}>
          {title}
        </span>
        <span className="card-side muted">{side}</span>
      </div>
      <div className="card-path path-text muted" title={drive.root}>
        {drive.root}
      </div>
      <div
        className="cap-bar"
        role="meter"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(used)}
        aria-label={`${drive.letter} 已用空間`}
      >
        <div className="cap-used" style={{ width: `${used}%` }} />
      </div>
      <div className="card-free">
        {!volume ? (
          <span className="muted">讀取中…</span>
        ) : !volume.ready ? (
          <b className="muted">{unavailableText(volume)}</b>
        ) : (
          <>
            <b className="free-size num">{formatSize(volume.free)}</b>
            <span>可用</span>
            <span className="free-pct num">{freePercent(volume).toFixed(1)}%</span>
            <span className="spacer" />
            <span className="muted num">
              已用 {formatSize(volume.total - volume.free)} / 共 {formatSize(volume.total)}
            </span>
          </>
        )}
      </div>
      <ReclaimLine reclaim={reclaim} />
      {saved && (
        <div className="card-saved" title={saved.root}>
          <span>
            上次掃描 {formatDayTime(saved.scannedAt)}
            <span className="muted">（{saved.root}）</span>
          </span>
          <button
            className="btn btn-sm"
            onClick={(e) => {
              e.stopPropagation();
              void beginScan(saved.root, true);
            }}
          >
            開啟上次的結果
          </button>
        </div>
      )}
      {saved && <ChangeLine saved={saved} />}
      <div className="card-foot">
        {sev === "critical" || sev === "warning" ? (
          <span className={`sev-chip sev-chip-${sev}`}>
            <Icon name="warning" />
            {SEVERITY_LABELS[sev]}
          </span>
        ) : (
          <span className="sev-chip">{volume?.ready ? SEVERITY_LABELS[sev] : ""}</span>
        )}
        <span className="spacer" />
        <button
          className="btn btn-primary btn-sm"
          disabled={!scan.enabled}
          title={scan.title}
          onClick={(e) => {
            e.stopPropagation();
            onSelect();
            onScan();
          }}
        >
          掃描
        </button>
      </div>
    </div>
  );
}
