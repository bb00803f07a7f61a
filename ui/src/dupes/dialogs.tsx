// The duplicates page's two dialogs: merging copies into hard links, and the second look before many
// similar items go into the basket.
import { useState } from "react";
import { api } from "../api";
import { formatSize } from "../format";
import { ModalDialog, useAutoFocus } from "../frame/ModalDialog";
import { closeDialog, setState, showToast, type Dialog } from "../store";
import { addToBasket } from "../basket/actions";

export function MergeDialog({ dialog }: { dialog: Dialog }) {
  const safe = useAutoFocus<HTMLButtonElement>();
  const [working, setWorking] = useState(false);
  const dups: number[] = dialog.dups ?? [];
  const dupPaths: string[] = dialog.dupPaths ?? [];
  const merge = () => {
    setWorking(true);
    api.mergeHardlinks(dialog.keep, dups).then(
      (n: number) => {
        closeDialog();
        showToast(`已把 ${n} 份合併成一份（檔案都還在）`);
      },
      (e: unknown) => setState({ dialog: null, error: String(e) }),
    );
  };
  const close = () => {
    if (!working) closeDialog();
  };
  return (
    <ModalDialog
      title={`要把 ${dups.length + 1} 份合併成一份嗎？`}
      onClose={close}
      onConfirm={close}
      actions={
        <>
          <button ref={safe} className="btn btn-primary" disabled={working} onClick={close}>
            取消
          </button>
          <button className="btn" disabled={working} onClick={merge}>
            合併成一份
          </button>
        </>
      }
    >
      <p>
        檔案都還在、名字不變，但只佔一份空間（省下約 {formatSize((dialog.size ?? 0) * dups.length)}）。之後<b>改其中一個，其他也會跟著改</b>
        ；如果需要各自修改，請不要合併。
      </p>
      <ul className="dp-merge-list">
        <li>
          <b className="path-text">保留：{dialog.keepPath}</b>
        </li>
        {dupPaths.slice(0, 5).map((p) => (
          <li key={p} className="path-text">
            變成同一份：{p}
          </li>
        ))}
      </ul>
    </ModalDialog>
  );
}

export function ConfirmSimilarDialog({ dialog }: { dialog: Dialog }) {
  const safe = useAutoFocus<HTMLButtonElement>();
  const ids: number[] = dialog.ids ?? [];
  const w = dialog.video ? "影片" : "圖片";
  const add = () => {
    closeDialog();
    void addToBasket(ids);
  };
  return (
    <ModalDialog
      title={`要把 ${ids.length} 個${w}（${formatSize(dialog.bytes ?? 0)}）加入清理籃嗎？`}
      onClose={closeDialog}
      onConfirm={closeDialog}
      actions={
        <>
          <button ref={safe} className="btn btn-primary" onClick={closeDialog}>
            先回去看看
          </button>
          <button className="btn" onClick={add}>
            我看過了，加入清理籃
          </button>
        </>
      }
    >
      <p>
        <b>相似不一定是多餘的。</b>
        看起來像的{w}可能是同一個場景的不同版本、不同時間點，或是你刻意保留的修改稿。請先展開各組看過縮圖，確定每組留下的是你要的那一個。
      </p>
      <p className="muted">加入清理籃還不會刪除；真正刪除前還會再問一次，而且預設是移到垃圾桶。</p>
    </ModalDialog>
  );
}
