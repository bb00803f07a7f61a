// The operation history: every clean-up, move and merge, with restore from the trash and move back.
import { useEffect, useState } from "react";
import { api, errorText } from "../api";
import { formatDateTime, formatSize } from "../format";
import { DoneDialog } from "../frame/ModalDialog";
import { MoveProgress } from "../move/MoveProgress";
import { useMoveStatus } from "../move/useMoveStatus";
import { bumpTick } from "../store";
import { entryItemsText, historyKindNames, type HistoryEntry } from "./history";
import "./tags.css";


export function HistoryDialog() {
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [dataDir, setDataDir] = useState("\u2026");
  const [message, setMessage] = useState("");
  const [restoring, setRestoring] = useState<number | null>(null);
  const [movingBack, setMovingBack] = useState<number | null>(null);
  const { status, failure } = useMoveStatus(movingBack !== null);

  const reload = () => api.historyList().then((l: HistoryEntry[]) => setEntries(l), () => setEntries([]));
  useEffect(() => {
    reload();
    api.about().then((a: { dataDir?: string }) => a?.dataDir && setDataDir(a.dataDir), () => undefined);
  }, []);

  useEffect(() => {
    if (movingBack === null) return;
    if (failure !== null) setMessage(failure);
    else if (status && !status.running) setMessage(status.result?.ok ? "已搬回原位置" : (status.result?.message ?? ""));
    else return;
    setMovingBack(null);
    reload();
  }, [movingBack, status, failure]);

  const restore = (e: HistoryEntry) => {
    setRestoring(e.id);
    api.historyRestore(e.id).then(
      (text: string) => {
        setMessage(text);
        bumpTick();
      },
      (err: unknown) => setMessage(errorText(err)),
    ).finally(() => {
      setRestoring(null);
      reload();
    });
  };
  const moveBack = (e: HistoryEntry) => {
    api.historyMoveBack(e.id).then(
      () => setMovingBack(e.id),
      (err: unknown) => setMessage(errorText(err)),
    );
  };

  return (
    <DoneDialog title="操作紀錄">
      <p className="muted">
        每次清理、搬家、合併重複檔都記在這台電腦上（<span className="path-text">{dataDir}</span>）。送到垃圾桶的可以還原，搬走的可以搬回來。
      </p>
      {message ? (
        <p className="history-message" role="status">
          {message}
        </p>
      ) : null}
      {entries !== null && entries.length === 0 ? <p className="muted">還沒有任何紀錄。</p> : null}
      <ul className="history-list">
        {(entries ?? []).map((e) => (
          <li key={e.id} className={`history-row${e.undone ? " undone" : ""}`} data-kind={e.kind}>
            <span className="num muted">{formatDateTime(e.at)}</span>
            <span className="history-kind">{historyKindNames[e.kind] ?? e.kind}</span>
            <span className="history-what">
              <span className="name-text" title={e.items.map((i) => i.path).join("\n")}>
                {entryItemsText(e)}
              </span>
              <span className="muted history-note">
                {e.note}
                {e.undone ? `（${formatDateTime(e.undone)}）` : ""}
              </span>
              {movingBack === e.id ? <MoveProgress status={status} /> : null}
            </span>
            <span className="num">{formatSize(e.bytes)}</span>
            <span className="history-action">
              {e.kind === "recycle" && !e.undone ? (
                <button className="btn btn-sm" disabled={restoring !== null} onClick={() => restore(e)}>
                  {restoring === e.id ? "還原中…" : "從垃圾桶還原"}
                </button>
              ) : null}
              {e.kind === "move" && !e.undone ? (
                <button className="btn btn-sm" disabled={movingBack !== null} onClick={() => moveBack(e)}>
                  搬回來
                </button>
              ) : null}
            </span>
          </li>
        ))}
      </ul>
    </DoneDialog>
  );
}
