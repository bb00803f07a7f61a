// Asks before keep-marked items go into the basket; the safe answer has the focus and Enter keeps them.
import { ModalDialog, useAutoFocus } from "../frame/ModalDialog";
import { Icon } from "../frame/icons";
import { formatCount, formatSize } from "../format";
import { closeDialog, type Dialog } from "../store";
import { addToBasket } from "./actions";

/* eslint-disable @typescript-eslint/no-explicit-any */

export function KeptWarnDialog({ dialog }: { dialog: Dialog }) {
  const safe = useAutoFocus<HTMLButtonElement>();
  const ids: number[] = dialog.ids ?? [];
  const rows: any[] = dialog.rows ?? [];
  return (
    <ModalDialog
      title={
        <>
          <Icon name="lock" /> 你標記過要保留，確定要清掉嗎？
        </>
      }
      onClose={closeDialog}
      onConfirm={closeDialog}
      actions={
        <>
          <button ref={safe} className="btn" onClick={closeDialog}>
            不要，保留它們
          </button>
          <button
            className="btn btn-danger"
            onClick={() => {
              closeDialog();
              void addToBasket(ids, true);
            }}
          >
            還是加入清理籃
          </button>
        </>
      }
    >
      <ul className="kept-rows">
        {rows.slice(0, 5).map((r) => (
          <li key={r.id}>
            <b className="name-text">{r.name}</b>
            <div className="muted name-text">
              {r.folder} · {formatSize(r.size)}
            </div>
          </li>
        ))}
      </ul>
      {rows.length > 5 ? <p className="muted">…還有 {formatCount(rows.length - 5)} 項</p> : null}
    </ModalDialog>
  );
}
