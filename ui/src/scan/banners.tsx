// Banners closed by the user stay closed for the loaded scan only; the saved-result and lost-root
// banners of the explore view.
import { beginScan } from "../home/beginScan";
import { formatDayTime, formatDuration } from "../format";
import { Icon } from "../frame/icons";
import { getState, setState, useStore, type UiState } from "../store";

const scanKey = (s: Pick<UiState, "scanId">) => s.scanId ?? -1;

export function dismissBanner(id: string): void {
  const s = getState();
  setState({ dismissed: { ...s.dismissed, [id]: scanKey(s) } });
}

export function isBannerDismissed(id: string, s: Pick<UiState, "scanId" | "dismissed"> = getState()): boolean {
  return s.dismissed[id] === scanKey(s);
}

export function useBannerDismissed(id: string): boolean {
  return useStore((s) => isBannerDismissed(id, s));
}

export function BannerClose({ id }: { id: string }) {
  return (
    <button
      className="icon-btn icon-btn-sm banner-close"
      aria-label="關閉這個提示"
      title="關閉這個提示（下次重新掃描時再出現）"
      onClick={() => dismissBanner(id)}
    >
      <Icon name="close" />
    </button>
  );
}

function RescanButton({ root }: { root: string }) {
  return (
    <button className="btn btn-sm" onClick={() => void beginScan(root)}>
      <Icon name="refresh" />
      重新掃描
    </button>
  );
}

export function SavedBanner() {
  const progress = useStore((s) => s.progress);
  const root = useStore((s) => s.root);
  const dismissed = useBannerDismissed("saved");
  if (!progress || progress.mode !== "saved" || typeof progress.scannedAt !== "number" || !root || dismissed)
    return null;
  return (
    <div className="banner banner-saved" role="note">
      <Icon name="info" />
      <span className="banner-text">
        這是 <b>{formatDayTime(progress.scannedAt)}</b> 的掃描結果（{formatDuration(progress.elapsedMs ?? 0)}{" "}
        內打開，沒有重新讀取磁碟）。之後的變更不會出現在這裡。
      </span>
      <RescanButton root={root} />
      <BannerClose id="saved" />
    </div>
  );
}

export function LostBanner() {
  const progress = useStore((s) => s.progress);
  const root = useStore((s) => s.root);
  if (!progress || !progress.done || !progress.lost || !root) return null;
  return (
    <div className="banner banner-lost" role="alert">
      <Icon name="warning" />
      <span className="banner-text">
        掃描途中找不到 <b>{root}</b> 了（磁碟可能被拔除，或網路斷線）。已經讀到的部分照常顯示，但<b>不完整</b>
        。重新接上後按「重新掃描」。
      </span>
      <RescanButton root={root} />
    </div>
  );
}
