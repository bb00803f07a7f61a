// The update dialog: what the new version brings, then download, signature check and hand-over to
// the installer, which ends this program; a failure is shown in place.
import { useState } from "react";
import { api, errorText } from "../api";
import { Icon } from "../frame/icons";
import { CloseButton, ModalDialog, useAutoFocus } from "../frame/ModalDialog";
import { ProgressBar } from "../frame/ProgressBar";
import { closeDialog, setState, type Dialog } from "../store";
import { useSubscription } from "../subscribe";
import { progressView, type Progress } from "./progress";
import "./update.css";

export function UpdateDownloadProgress() {
  const [progress, setProgress] = useState<Progress | null>(null);
  useSubscription(api.onUpdateProgress, setProgress);
  const { pct, text } = progressView(progress);
  return (
    <div className="update-progress">
      <ProgressBar pct={pct} label="更新下載進度" />
      <span className="update-progress-text">{text}</span>
    </div>
  );
}

export function UpdateDialog({ dialog }: { dialog: Dialog }) {
  const offer = dialog.offer ?? {};
  const later = useAutoFocus<HTMLButtonElement>();
  const [installing, setInstalling] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  if (failure !== null) {
    const close = () => setState({ dialog: null, updateOffer: null });
    return (
      <ModalDialog
        title="沒有安裝更新"
        onClose={close}
        onConfirm={close}
        actions={<CloseButton label="知道了" onClick={close} />}
      >
        <div className="warn-box" role="alert">
          <Icon name="warning" size={20} />
          <span>{failure}</span>
        </div>
      </ModalDialog>
    );
  }

  const install = () => {
    setInstalling(true);
    api.updateInstall().then(
      () => {},
      (e: unknown) => setFailure(errorText(e)),
    );
  };
  const notes = typeof offer.notes === "string" && offer.notes.trim() !== "" ? offer.notes : null;
  return (
    <ModalDialog
      title={`更新到 ${offer.version ?? ""}`}
      onClose={closeDialog}
      onConfirm={closeDialog}
      actions={
        <>
          <button ref={later} className="btn" onClick={closeDialog}>
            稍後
          </button>
          <button className="btn btn-primary" disabled={installing} onClick={install}>
            {installing ? "下載並確認中…" : "現在更新"}
          </button>
        </>
      }
    >
      {notes ? <pre className="update-notes">{notes}</pre> : <p className="muted">這一版沒有附上說明。</p>}
      <p>
        按「現在更新」會下載新版、確認檔案的簽章，然後<strong>關閉科維倫德、安裝完自動重新開啟</strong>
        。掃描結果、標記和設定都會保留。
      </p>
      {installing ? <UpdateDownloadProgress /> : null}
    </ModalDialog>
  );
}
