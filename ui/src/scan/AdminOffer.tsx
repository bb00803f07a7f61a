// The offer to open the program again with administrator rights, which sees folders an ordinary
// user cannot read; nothing when the program already runs elevated.
import { api } from "../api";
import { getState, showToast, useStore } from "../store";

const TITLE =
  "系統會跳出視窗，請你輸入密碼確認。允許後可以讀到一般權限讀不到的系統與受保護資料夾，「看不到的空間」也算得更清楚。整顆磁碟改用直接讀取磁碟目錄表：連一般權限讀不到的資料夾也算得到，結果和一般掃描一致；掃描資料夾照常。";

export function AdminOffer({ compact = false, quiet = false }: { compact?: boolean; quiet?: boolean }) {
  const elevated = useStore((s) => s.elevated);
  if (elevated) return null;
  const cls = quiet ? "btn-link admin-offer" : compact ? "btn btn-sm admin-offer" : "btn admin-offer";
  return (
    <button
      className={cls}
      title={TITLE}
      onClick={() => {
        // On success the program restarts elevated and scans the root again; a refusal changes nothing.
        api.restartAsAdmin(getState().root).catch((e) => {
          console.warn(`restart_as_admin: ${e}`);
          showToast(String(e));
        });
      }}
    >
      <span className="admin-offer-text">{quiet ? "用系統管理員身分重新開啟" : "用系統管理員身分重新開啟（看得更完整）"}</span>
    </button>
  );
}
