// Stand-in for the settings dialog until its rows are built: the frame, its close button and the rows
// that exist so far.
import { AiSettingsRow } from "../ai/AiSettingsRow";
import { closeDialog } from "../store";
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
    </ModalDialog>
  );
}
