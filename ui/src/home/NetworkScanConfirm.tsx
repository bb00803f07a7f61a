// Confirmation before a scan of a network mount: a scan reads a lot from the server and can slow it
// down for everyone else. Only the explicit button goes ahead.
import { useEffect, useRef, useState } from "react";
import { api } from "../api";
import { formatSize } from "../format";
import { Icon } from "../frame/icons";
import { samePath, unavailableText, type VolumeInfo } from "./drives";

export interface NetworkPending {
  path: string;
  root: string;
  letter: string;
}

export function NetworkScanConfirm({
  pending,
  volume,
  onCancel,
  onConfirm,
}: {
  pending: NetworkPending;
  volume: VolumeInfo | undefined;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const [read, setRead] = useState<VolumeInfo | undefined>(undefined);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const latest = useRef(onCancel);
  latest.current = onCancel;

  useEffect(() => {
    cancelRef.current?.focus();
    // Both keys cancel: a scan of a share is started only by its own button.
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" || e.key === "Enter") {
        e.preventDefault();
        latest.current();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  useEffect(() => {
    if (volume) return;
    let live = true;
    api.volumeInfo(pending.root).then(
      (v) => live && setRead(v),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [volume, pending.root]);

  const v = volume ?? read;
  return (
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
    >
      <div className="modal" role="alertdialog" aria-modal="true" aria-labelledby="net-confirm-title">
        <h2 className="modal-title" id="net-confirm-title">
          <Icon name="network" /> 要掃描網路磁碟嗎？
        </h2>
        <div className="modal-body">
          <dl className="facts">
            <dt>磁碟</dt>
            <dd>
              <b>{pending.letter}</b>
              {v?.label ? `（${v.label}）` : ""}
            </dd>
            <dt>已用空間</dt>
            <dd>
              {!v ? "讀取中…" : v.ready ? `${formatSize(v.total - v.free)}（共 ${formatSize(v.total)}）` : unavailableText(v)}
            </dd>
            {!samePath(pending.path, pending.root) && (
              <>
                <dt>掃描範圍</dt>
                <dd className="path-text">{pending.path}</dd>
              </>
            )}
          </dl>
          <div className="warn-box">
            <Icon name="warning" />
            掃描共用磁碟會在伺服器上產生大量讀取，可能影響其他使用者。
          </div>
        </div>
        <div className="modal-actions">
          <button className="btn btn-primary" ref={cancelRef} onClick={onCancel}>
            取消
          </button>
          <button className="btn" onClick={onConfirm}>
            仍要掃描
          </button>
        </div>
      </div>
    </div>
  );
}
