// Moving a folder to another drive (a link stays at the old place) and moving it back: the plan with
// its target drives, the progress of the running job, and the outcome.
import { useEffect, useState } from "react";
import { api, errorText } from "../api";
import { formatCount, formatDuration, formatSize } from "../format";
import { ModalDialog, useFocusWhen } from "../frame/ModalDialog";
import { closeDialog, showToast, type Dialog } from "../store";
import { driveChange, moveToast } from "./move";
import { MoveProgress } from "./MoveProgress";
import { useMoveStatus } from "./useMoveStatus";
import "./move.css";

/* eslint-disable @typescript-eslint/no-explicit-any */

const nothing = () => {};

export function MoveResultView({ result, back }: { result: any | null; back: boolean }) {
  if (!result?.ok) {
    return (
      <div className="warn-box" role="alert">
        <div>
          <b>{back ? "沒有搬回來" : "沒有搬"}</b>
          {result?.message ? <div>{result.message}</div> : null}
        </div>
      </div>
    );
  }
  const drives: [string, number, number][] = result.drives ?? [];
  return (
    <div className="move-result">
      <p>
        <b>{result.message}</b>：{formatSize(result.bytes)} 從 <code className="path-text">{result.from}</code> {back ? "搬回" : "搬到"}{" "}
        <code className="path-text">{result.to}</code>。
      </p>
      <p>
        複製 {formatDuration(result.copyMs)}，每個檔案都讀回來比對內容（BLAKE3 檢查碼）{formatDuration(result.verifyMs)}，全部一致。
      </p>
      <table className="move-drives num">
        <tbody>
          {drives.map((d, i) => {
            const c = driveChange(d);
            return (
              <tr key={i}>
                <td className="path-text">{c.drive}</td>
                <td>可用 {c.before}</td>
                <td>→</td>
                <td className={c.up ? "up" : "down"}>
                  {c.after}（{c.change}）
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

function PlanView({ plan, drive, setDrive }: { plan: any; drive: string | null; setDrive: (d: string) => void }) {
  const targets: any[] = plan.targets ?? [];
  return (
    <>
      <p>
        <b className="path-text">{plan.path}</b>（{formatSize(plan.size)}，{formatCount(plan.files)} 個檔案）
      </p>
      {plan.blocked ? (
        <div className="warn-box" role="alert">
          {plan.blocked}
        </div>
      ) : (
        <>
          <p>
            搬到 {drive ?? "另一顆磁碟"}{" "}
            並在原位置留下捷徑，程式照常找得到。步驟：先複製 → 逐一檢查每個檔案 → 刪掉原資料夾 → 在原位置建立捷徑；任何一步出問題都會還原，原資料夾不會少東西。大約需要{" "}
            {formatDuration(plan.etaSecs * 1000)}。
          </p>
          {targets.length === 0 ? (
            <p className="muted">沒有其他可以搬過去的本機磁碟。</p>
          ) : (
            <div className="move-targets" role="radiogroup" aria-label="目標磁碟">
              {targets.map((t) => (
                <label key={t.drive} className={`move-target${t.ok ? "" : " off"}`}>
                  <input
                    type="radio"
                    name="move-target"
                    checked={drive === t.drive}
                    disabled={!t.ok}
                    onChange={() => setDrive(t.drive)}
                  />
                  <b className="path-text">{t.drive}</b>
                  {t.label ? <span>{t.label}</span> : null}
                  <span className="num">可用 {formatSize(t.free)}</span>
                  {t.ok ? (
                    <span className="path-text move-dest" title={t.dest}>
                      → {t.dest}
                    </span>
                  ) : (
                    <span className="move-reason">{t.reason}</span>
                  )}
                </label>
              ))}
            </div>
          )}
        </>
      )}
    </>
  );
}

export function MoveDialog({ dialog }: { dialog: Dialog }) {
  const id: number = dialog.id;
  const back = !!dialog.back;
  const [plan, setPlan] = useState<any | null>(null);
  const [drive, setDrive] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [started, setStarted] = useState(false);
  const { status, failure } = useMoveStatus(started);

  useEffect(() => {
    if (back) return;
    let live = true;
    api.movePlan(id).then(
      (p: any) => {
        if (!live) return;
        setPlan(p);
        setDrive((p.targets ?? []).find((t: any) => t.ok)?.drive ?? null);
      },
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [id, back]);

  const finished = started && ((!!status && !status.running) || failure !== null);
  const running = started && !finished;
  const cancelRef = useFocusWhen<HTMLButtonElement>(!started && (back || plan !== null));
  const doneRef = useFocusWhen<HTMLButtonElement>(finished);

  const start = () => {
    if (!back && !drive) return;
    setStarting(true);
    setError(null);
    (back ? api.moveBackStart(id) : api.moveStart(id, drive!)).then(
      () => {
        setStarting(false);
        setStarted(true);
      },
      (e: unknown) => {
        setStarting(false);
        setError(errorText(e));
      },
    );
  };
  const finish = () => {
    const result = status?.result;
    closeDialog();
    if (failure === null && result?.ok) showToast(moveToast(result, back));
  };

  let body;
  let actions;
  if (finished) {
    body = failure !== null ? <div className="warn-box" role="alert">{failure}</div> : <MoveResultView result={status.result} back={back} />;
    actions = (
      <button ref={doneRef} className="btn btn-primary" onClick={finish}>
        完成
      </button>
    );
  } else if (running) {
    body = <MoveProgress status={status} />;
    actions = (
      <button className="btn" onClick={() => api.moveCancel().catch((e: unknown) => setError(errorText(e)))}>
        取消（還原）
      </button>
    );
  } else {
    body = back ? (
      <p>把之前搬到別顆磁碟的資料夾複製回原位置、檢查無誤後，再刪掉別顆磁碟上的那一份。原位置的捷徑會換回真正的資料夾。</p>
    ) : plan ? (
      <PlanView plan={plan} drive={drive} setDrive={setDrive} />
    ) : null;
    const blocked = !back && (!plan || !!plan.blocked || !drive);
    actions = (
      <>
        <button ref={cancelRef} className="btn" onClick={closeDialog}>
          取消
        </button>
        <button className="btn btn-primary" disabled={blocked || starting} onClick={start}>
          {back ? "搬回來" : `搬到 ${drive ?? "另一顆磁碟"}`}
        </button>
      </>
    );
  }

  return (
    <ModalDialog
      title={back ? "把資料夾搬回來" : "搬到別顆磁碟"}
      wide
      onClose={running ? nothing : closeDialog}
      onConfirm={running ? nothing : closeDialog}
      actions={actions}
    >
      {body}
      {error !== null ? (
        <div className="error-line" role="alert">
          {error}
        </div>
      ) : null}
    </ModalDialog>
  );
}
