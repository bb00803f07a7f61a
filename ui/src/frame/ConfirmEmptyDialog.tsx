// Asks before a batch of empty folders goes into the clean-up basket.
import { formatCount } from "../format";
import { closeDialog, type Dialog } from "../store";
import { frameHooks } from "./hooks";
import { ModalDialog, useAutoFocus } from "./ModalDialog";

export function ConfirmEmptyDialog({ dialog }: { dialog: Dialog }) {
  const safe = useAutoFocus<HTMLButtonElement>();
  const ids: number[] = dialog.ids ?? [];
  const addAll = () => {
    closeDialog();
    frameHooks.addToBasket?.(ids);
  };
  return (
    <ModalDialog
      title={`要把 ${formatCount(dialog.count ?? ids.length)} 個空資料夾都加入清理籃嗎？`}
      onClose={closeDialog}
      onConfirm={closeDialog}
      actions={
        <>
          <button ref={safe} className="btn" onClick={closeDialog}>
            先不要
          </button>
          <button className="btn btn-primary" onClick={addAll}>
            全部加入
          </button>
        </>
      }
    >
      <p>
        空資料夾不佔空間，清掉只是讓資料夾比較整齊。有些程式需要這個資料夾存在（例如放上傳檔案、下載檔案的地方），刪掉後程式可能會出錯或自己再建一次。
      </p>
      <p className="muted">建議先展開清單看一下，只把確定用不到的加進來。</p>
    </ModalDialog>
  );
}
