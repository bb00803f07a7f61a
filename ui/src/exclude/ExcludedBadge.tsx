// The badge of an excluded folder's row, with the one-click way back into the scan.
import { useState } from "react";
import { api, errorText } from "../api";
import { formatCount } from "../format";
import { setState, showToast } from "../store";

export function ExcludedBadge({ id }: { id: number }) {
  const [working, setWorking] = useState(false);
  const unexclude = () => {
    setWorking(true);
    api.unexclude(id).then(
      (files) => {
        setState((s) => ({ tick: s.tick + 1 }));
        showToast(`已取消排除並掃描這個資料夾（${formatCount(files)} 個檔案）`);
      },
      (e: unknown) => showToast(errorText(e)),
    ).finally(() => setWorking(false));
  };
  return (
    <span className="badge excluded-badge" title="依「不要掃描這些」的設定沒有掃描，大小不算進去">
      已排除（不計入大小）
      <button
        className="btn-link"
        disabled={working}
        onClick={(e) => {
          e.stopPropagation();
          unexclude();
        }}
        onDoubleClick={(e) => e.stopPropagation()}
        onMouseDown={(e) => e.stopPropagation()}
      >
        {working ? "掃描中…" : "取消排除"}
      </button>
    </span>
  );
}
