// Compressing a folder with the file system's own compression, or undoing it: the estimate, the
// running job and its outcome. Closing leaves a running job to finish in the back end.
import { useEffect, useRef, useState } from "react";
import { api, errorText } from "../api";
import { formatCount, formatSize } from "../format";
import { ModalDialog, useFocusWhen } from "../frame/ModalDialog";
import { useStatusPoll } from "../frame/useStatusPoll";
import { bumpTick, closeDialog, type Dialog } from "../store";
import { compressFailureText, compressResultLine } from "./move";
import { ProgressLine } from "./MoveProgress";
import "./move.css";

/* eslint-disable @typescript-eslint/no-explicit-any */


function EstimateView({ estimate }: { estimate: any | null }) {
  return (
    <>
      <p>
        用系統內建的壓縮（btrfs）：檔案照常開啟、照常使用，系統在讀寫時自動處理。已經壓縮過的檔案（相片、影片、壓縮檔）幾乎省不到空間；文字、記錄檔、程式碼通常省很多。讀寫會稍微多用一點
        CPU。
      </p>
      {estimate ? (
        <p className="compress-estimate">
          估計：{formatCount(estimate.files)} 個檔案，磁碟上 <b>{formatSize(estimate.allocNow)}</b> → 約 <b>{formatSize(estimate.allocAfter)}</b>，可省約{" "}
          {formatSize(Math.max(0, estimate.allocNow - estimate.allocAfter))}
          <span className="muted">
            （抽樣讀了 {formatCount(estimate.sampledFiles)} 個檔案的開頭 {formatSize(estimate.sampledBytes)} 估算）
          </span>
        </p>
      ) : (
        <p className="muted">正在估計可以省多少…</p>
      )}
    </>
  );
}

export function CompressDialog({ dialog }: { dialog: Dialog }) {
  const id: number = dialog.id;
  const on = !!dialog.on;
  const [estimate, setEstimate] = useState<any | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [started, setStarted] = useState(false);
  // Read only once started: an earlier job's result must not read as this one's.
  const [status] = useStatusPoll<any>(() => (started ? api.compressStatus() : Promise.resolve(null)), [started]);
  const result = started && status && !status.running ? status.result : null;
  const running = started && !result;
  const rescanned = useRef(false);

  useEffect(() => {
    if (!on) return;
    let live = true;
    api.compressEstimate(id).then(
      (e: any) => live && setEstimate(e),
      (e: unknown) => live && setFailure(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [id, on]);

  // The files' sizes on disk changed: rescan the folder before the views re-read it.
  useEffect(() => {
    if (!result || rescanned.current) return;
    rescanned.current = true;
    api
      .refreshFolder(id)
      .catch(() => undefined)
      .then(() => bumpTick());
  }, [result, id]);

  const start = () =>
    api.compressStart(id, on).then(
      () => setStarted(true),
      (e: unknown) => setFailure(errorText(e)),
    );

  const stopRef = useFocusWhen<HTMLButtonElement>(running && failure === null);
  const doneRef = useFocusWhen<HTMLButtonElement>(!!result || failure !== null);
  const cancelRef = useFocusWhen<HTMLButtonElement>(!started && failure === null);

  let title = on ? `壓縮「${dialog.name}」以節省空間` : `解除壓縮「${dialog.name}」`;
  let body;
  let actions;
  if (failure !== null) {
    body = (
      <div className="warn-box" role="alert">
        {failure}
      </div>
    );
    actions = (
      <button ref={doneRef} className="btn btn-primary" onClick={closeDialog}>
        知道了
      </button>
    );
  } else if (result) {
    title = on ? "壓縮完成" : "已解除壓縮";
    const line = compressResultLine(result, on);
    const warn = compressFailureText(result);
    body = (
      <>
        <p>
          {line.head}
          <b>{line.after}</b>
          {line.tail}
        </p>
        {warn ? (
          <div className="warn-box" role="alert">
            {warn}
          </div>
        ) : null}
      </>
    );
    actions = (
      <button ref={doneRef} className="btn btn-primary" onClick={closeDialog}>
        完成
      </button>
    );
  } else if (running) {
    const done = status?.done ?? 0;
    const total = status?.total ?? 0;
    body = (
      <ProgressLine done={done} total={total}>
        {formatSize(done)} / {formatSize(total)}
      </ProgressLine>
    );
    actions = (
      <button ref={stopRef} className="btn" onClick={() => api.compressCancel().catch(() => undefined)}>
        停止
      </button>
    );
  } else {
    body = on ? (
      <EstimateView estimate={estimate} />
    ) : (
      <p>把這個資料夾裡的檔案恢復成不壓縮。檔案內容不變，只是在磁碟上占的空間會變回原本的大小。</p>
    );
    actions = (
      <>
        <button ref={cancelRef} className="btn" onClick={closeDialog}>
          取消
        </button>
        <button className="btn btn-primary" disabled={on && !estimate} onClick={start}>
          {on ? "開始壓縮" : "解除壓縮"}
        </button>
      </>
    );
  }

  return (
    <ModalDialog title={title} onClose={closeDialog} onConfirm={closeDialog} actions={actions}>
      {body}
    </ModalDialog>
  );
}
