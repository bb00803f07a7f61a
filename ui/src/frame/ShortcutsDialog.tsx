// The keyboard-shortcut list, opened by F1 and from the settings dialog.
import { closeDialog } from "../store";
import { ModalDialog, useAutoFocus } from "./ModalDialog";

export const SHORTCUTS: readonly [string, string][] = [
  ["↑ / ↓", "在資料夾樹或清單裡上下移動"],
  ["← / →", "資料夾樹：收起 / 展開"],
  ["Enter", "進入選到的資料夾"],
  ["Backspace", "回到上一層"],
  ["Alt + ← / →", "上一頁 / 下一頁"],
  ["Delete", "刪除選到的項目（會先問你，預設送垃圾桶）"],
  ["空白鍵", "把選到的項目加入清理籃"],
  ["Ctrl + F", "跳到搜尋框"],
  ["Ctrl + C", "複製選到的項目（貼到 Excel 會分欄，含表頭）"],
  ["Ctrl + 點選 / Shift + 點選", "一次選好幾個"],
  ["Esc", "關閉視窗、清除搜尋與篩選"],
  ["F1", "打開這一頁"],
];

export function ShortcutsDialog() {
  const ok = useAutoFocus<HTMLButtonElement>();
  return (
    <ModalDialog
      title="鍵盤快捷鍵"
      onClose={closeDialog}
      onConfirm={closeDialog}
      actions={
        <button ref={ok} className="btn btn-primary" onClick={closeDialog}>
          知道了
        </button>
      }
    >
      <p className="muted">所有功能都可以用滑鼠完成；會用鍵盤的話，這些按鍵可以更快。</p>
      <table className="shortcuts">
        <tbody>
          {SHORTCUTS.map(([key, text]) => (
            <tr key={key}>
              <td>
                <kbd>{key}</kbd>
              </td>
              <td>{text}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </ModalDialog>
  );
}
