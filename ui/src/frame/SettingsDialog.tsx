// Stand-in for the settings dialog until its rows are built: the frame, its close button and the rows
// that exist so far.
import { AiSettingsRow } from "../ai/AiSettingsRow";
import { closeDialog, setState } from "../store";
import { ModalDialog, useAutoFocus } from "./ModalDialog";

export function SettingsDialog() {
  const done = useAutoFocus<HTMLButtonElement>();
  return (
    <ModalDialog
      title="設定"
      onClose={closeDialog}
      actions={
        <button ref={done} className="btn btn-primary" onClick={closeDialog}>
          完成
        </button>
      }
    >
      <AiSettingsRow />
      <section className="settings-row">
        <div className="settings-text">
          <b>操作紀錄</b>
          <div className="muted">每次清理、搬家、合併重複檔的紀錄；送到垃圾桶的可以還原，搬走的可以搬回來。</div>
        </div>
        <button className="btn" onClick={() => setState({ dialog: { kind: "history" } })}>
          查看操作紀錄
        </button>
      </section>
      <section className="settings-row">
        <div className="settings-text">
          <b>我的標記</b>
          <div className="muted">標成「保留」的東西不會出現在清理建議，重複檔也不會自動勾選；「待檢視」是提醒自己之後再看。</div>
        </div>
        <button className="btn" onClick={() => setState({ dialog: { kind: "tags" } })}>
          查看我的標記
        </button>
      </section>
    </ModalDialog>
  );
}
