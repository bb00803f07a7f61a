// The delete flow's dialogs: the confirmation with the plan and the live progress, the result, and
// emptying the trash behind a second question. Enter cancels in each, since each is destructive.
import { useEffect, useState } from "react";
import { api } from "../api";
import { ModalDialog, useAutoFocus } from "../frame/ModalDialog";
import { statusPoller } from "../frame/poll";
import { Icon } from "../frame/icons";
import { formatCount, formatSize } from "../format";
import { bumpTick, closeDialog, setState, showToast, type Dialog } from "../store";
import { SHARED_NOTE_BYTES } from "../basket/logic";
import { planDeletion, runDeletion } from "./actions";
import { DeleteProgressView } from "./DeleteProgressView";
import { binCapacityWarning, freedSummary, groupByReason, permanentNote } from "./logic";
import { ReasonGroupNote } from "./ReasonGroupNote";
import "./delete.css";

/* eslint-disable @typescript-eslint/no-explicit-any */

export const HONEST_DIALOG_POLL_MS = 500;

function ProtectedOnly({ plan }: { plan: any }) {
  const ok = useAutoFocus<HTMLButtonElement>();
  const rows = (plan.blocked ?? []).filter((b: any) => !b.warnOnly);
  return (
    <ModalDialog
      title={
        <>
          <Icon name="shield" /> 這些項目受到保護，不能刪除
        </>
      }
      onClose={closeDialog}
      onConfirm={closeDialog}
      actions={
        <button ref={ok} className="btn btn-primary" onClick={closeDialog}>
          知道了
        </button>
      }
    >
      <ul className="delete-rows">
        {rows.map((b: any) => (
          <li key={b.id}>
            <b className="name-text">{b.path}</b>
            <div className="muted">{b.reason}</div>
          </li>
        ))}
      </ul>
    </ModalDialog>
  );
}

interface TrueSize {
  ready: boolean;
  freed: number;
  shared: number;
  estimated: boolean;
  checked: number;
  toCheck: number;
}

function useTrueSize(plan: any): TrueSize | null {
  const known = typeof plan.freed === "number" && typeof plan.shared === "number";
  const [size, setSize] = useState<TrueSize | null>(
    known ? { ready: true, freed: plan.freed, shared: plan.shared, estimated: false, checked: 0, toCheck: 0 } : null,
  );
  useEffect(() => {
    if (known) return;
    const p = statusPoller<TrueSize>(() => api.basketHonest(plan.ids), setSize, HONEST_DIALOG_POLL_MS, {
      again: (h) => !h?.ready,
      onFailure: "keep",
    });
    p.refresh();
    return () => p.stop();
  }, [plan, known]);
  return size;
}

export function DeleteConfirmDialog({ dialog }: { dialog: Dialog }) {
  const plan = dialog.plan ?? {};
  if (!Array.isArray(plan.ids) || plan.ids.length === 0) return <ProtectedOnly plan={plan} />;
  return <Confirm plan={plan} />;
}

function Confirm({ plan }: { plan: any }) {
  const cancel = useAutoFocus<HTMLButtonElement>();
  const [toBin, setToBin] = useState(true);
  const [running, setRunning] = useState(false);
  const size = useTrueSize(plan);
  const permanent = !toBin;
  const tooBig = new Set<number>(plan.tooBigForBin ?? []);
  const ids: number[] = permanent ? plan.ids : plan.ids.filter((id: number) => !tooBig.has(id));
  const chosen = new Set(ids);
  const rows: any[] = plan.rows ?? [];
  const selected = rows.filter((r) => chosen.has(r.id)).reduce((n, r) => n + r.size, 0);
  const skipped = ids.length < plan.ids.length;
  const blocked: any[] = plan.blocked ?? [];
  const refused = groupByReason(blocked.filter((b) => !b.warnOnly));
  const warned = groupByReason(blocked.filter((b) => b.warnOnly));
  const closeApps: string[] = plan.closeApps ?? [];
  const binWarning = toBin ? binCapacityWarning(selected, plan.bin) : null;

  const start = () => {
    setRunning(true);
    runDeletion(ids, permanent).catch((e: unknown) => setState({ error: String(e), dialog: null }));
  };
  return (
    <ModalDialog
      wide
      title={`要刪除 ${formatCount(ids.length)} 個項目（${formatSize(selected)}）嗎？`}
      onClose={closeDialog}
      onConfirm={closeDialog}
      actions={
        <>
          {running ? (
            <button className="btn" title="還沒處理到的項目會留著" onClick={() => void api.cancelDelete().catch(() => {})}>
              停止
            </button>
          ) : (
            <button ref={cancel} className="btn" onClick={closeDialog}>
              取消
            </button>
          )}
          <button
            className={permanent ? "btn btn-danger btn-danger-strong" : "btn btn-danger"}
            disabled={running || ids.length === 0}
            onClick={start}
          >
            {running ? "處理中…" : permanent ? `永久刪除 ${formatCount(ids.length)} 項` : "移到垃圾桶"}
          </button>
        </>
      }
    >
      {!size?.ready ? (
        <p className="muted">
          <span className="spinner" /> 實際可釋放：計算中…
          {size && size.toCheck > 0 ? `（已檢查 ${formatCount(size.checked)} / ${formatCount(size.toCheck)} 個檔案）` : ""} 不用等，可以直接按刪除。
        </p>
      ) : size.shared > SHARED_NOTE_BYTES && !skipped ? (
        <p>
          實際可釋放約 {formatSize(size.freed)}
          {size.estimated ? "（抽樣估計）" : ""}：其中 {formatSize(size.shared)} 與專案共用（同一份檔案也在別的地方使用），刪了也不會變少。
        </p>
      ) : null}
      <ul className="delete-rows">
        {rows.slice(0, 5).map((r) => (
          <li key={r.id} className={chosen.has(r.id) ? "" : "dimmed"}>
            <b className="name-text">{r.name}</b>
            <div className="muted name-text">
              {formatSize(r.size)} · {r.folder}
            </div>
          </li>
        ))}
      </ul>
      {rows.length > 5 ? <p className="muted">…還有 {formatCount(rows.length - 5)} 項</p> : null}
      {closeApps.length > 0 ? (
        <p className="status-warn">
          請先關閉 {closeApps.join("、")} 再清理，否則正在使用的檔案可能清不乾淨，或馬上又被重新產生。
        </p>
      ) : null}
      {refused.map((g) => (
        <ReasonGroupNote key={`p${g.reason}`} group={g} kind="protected" />
      ))}
      {warned.map((g) => (
        <ReasonGroupNote key={`w${g.reason}`} group={g} kind="warn" />
      ))}
      <label className="delete-bin-choice">
        <input type="checkbox" checked={toBin} disabled={running} onChange={(e) => setToBin(e.target.checked)} /> 移到垃圾桶（之後還可以還原）
      </label>
      {permanent ? (
        <p className="delete-alert" role="alert">
          {permanentNote(size?.ready ? size.freed : null, skipped, selected)}
        </p>
      ) : (
        <>
          {binWarning ? <p className="status-warn">{binWarning}</p> : null}
          {tooBig.size > 0 ? (
            <p className="status-warn">
              {formatCount(tooBig.size)} 個項目比垃圾桶的上限還大，這次不會處理。要刪掉它們，請取消勾選「移到垃圾桶」。
            </p>
          ) : null}
        </>
      )}
      {running ? <DeleteProgressView /> : null}
    </ModalDialog>
  );
}

export function DeleteDoneDialog({ dialog }: { dialog: Dialog }) {
  const ok = useAutoFocus<HTMLButtonElement>();
  const r = dialog.report ?? {};
  const stopped: number[] = r.stopped ?? [];
  const failed = groupByReason(r.failed ?? []);
  const partial: any[] = r.partial ?? [];
  const summary = r.permanent ? freedSummary(r) : null;
  const emptyBin = () => {
    api.recycleBinInfo(r.drive).then(
      (info) => setState({ dialog: { kind: "empty-bin", drive: r.drive, items: info?.items ?? 0, bytes: info?.bytes ?? 0 } }),
      (e: unknown) => setState({ error: String(e) }),
    );
  };
  return (
    <ModalDialog
      wide
      title={
        r.permanent
          ? `已刪除 ${formatSize(r.bytes)} 的檔案（${formatCount(r.done ?? 0)} 項）`
          : `已移到垃圾桶 ${formatSize(r.bytes)}（${formatCount(r.done ?? 0)} 項）`
      }
      onClose={closeDialog}
      onConfirm={closeDialog}
      actions={
        <>
          <button ref={ok} className="btn btn-primary" onClick={closeDialog}>
            知道了
          </button>
          {!r.permanent && r.drive ? (
            <button className="btn" title="永久刪除垃圾桶裡的所有東西（會再問一次）" onClick={emptyBin}>
              清空垃圾桶…
            </button>
          ) : null}
        </>
      }
    >
      {summary ? (
        <>
          <p>{summary.text}</p>
          {summary.linkNote ? <p className="muted">{summary.linkNote}</p> : null}
        </>
      ) : null}
      {stopped.length > 0 ? (
        <div className="delete-stopped">
          <p>
            按了停止，還沒處理：{formatCount(stopped.length)} 項（{formatSize(r.stoppedBytes ?? 0)}），還在清理籃裡。
          </p>
          <button className="btn" title="回到確認畫面，不會直接刪除" onClick={() => void planDeletion(stopped)}>
            繼續清理剩下的…
          </button>
        </div>
      ) : null}
      {partial.map((p) => (
        <p key={p.id}>
          <b className="name-text">{p.path}</b> 只移走一部分：移走 {formatSize(p.bytesDone)}，還剩 {formatSize(p.bytesLeft)}（{formatCount(p.filesLeft)} 個檔案）。
          {p.reason}
        </p>
      ))}
      {failed.map((g) => (
        <ReasonGroupNote key={g.reason} group={g} kind="failed" />
      ))}
      {!r.permanent && r.bytes > 0 ? (
        <p>
          這些東西還在垃圾桶裡，<b>清空垃圾桶後才會真正釋放磁碟空間</b>；在那之前都可以還原。
          {typeof r.bin?.capacity === "number"
            ? `垃圾桶現在有 ${formatSize(r.bin.bytes)}（上限 ${formatSize(r.bin.capacity)}），清空可以釋放 ${formatSize(r.bin.bytes)}； 裡面也有你以前丟進去的東西，清空時會一起刪掉。`
            : ""}
        </p>
      ) : null}
    </ModalDialog>
  );
}

export function EmptyBinDialog({ dialog }: { dialog: Dialog }) {
  const cancel = useAutoFocus<HTMLButtonElement>();
  const [working, setWorking] = useState(false);
  const drive: string = dialog.drive ?? "";
  const empty = () => {
    setWorking(true);
    api.emptyRecycleBin(drive).then(
      () => {
        closeDialog();
        bumpTick();
        showToast(`已清空 ${drive} 的垃圾桶`);
      },
      (e: unknown) => setState({ dialog: null, error: String(e) }),
    );
  };
  return (
    <ModalDialog
      title="要清空垃圾桶嗎？"
      onClose={closeDialog}
      onConfirm={closeDialog}
      actions={
        <>
          <button ref={cancel} className="btn btn-primary" disabled={working} onClick={closeDialog}>
            取消
          </button>
          <button className="btn btn-danger" disabled={working} onClick={empty}>
            清空並釋放空間
          </button>
        </>
      }
    >
      <p>
        {drive} 的垃圾桶目前有{" "}
        <b>
          {formatCount(dialog.items ?? 0)} 項、{formatSize(dialog.bytes ?? 0)}
        </b>
        ，包括你以前刪除的東西。清空後會真正釋放這些空間，但<b>再也無法還原</b>。
      </p>
    </ModalDialog>
  );
}
