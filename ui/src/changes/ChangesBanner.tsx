// The note under the top bar after a re-scan: how much the root grew or shrank since the last scan.
import { formatCount, formatDayTime } from "../format";
import { BannerClose, useBannerDismissed } from "../scan/banners";
import { setState, useStore } from "../store";
import { bannerShown, deltaText } from "./changes";
import { useScanChanges } from "./useScanChanges";
import "./changes.css";

export function ChangesBanner() {
  const c = useScanChanges();
  const dismissed = useBannerDismissed("changes");
  const tab = useStore((s) => s.tab);
  if (dismissed || !c || !bannerShown(c)) return null;
  const grow = (c.delta ?? 0) > 0;
  return (
    <div className={`banner banner-changes ${grow ? "grow" : "shrink"}`} role="note">
      <span className="banner-text">
        和上次（<b>{formatDayTime(c.prevAt!)}</b>）相比：<b className={grow ? "delta-grow" : "delta-shrink"}>{deltaText(c.delta!)}</b>
        <span className="muted">
          {` · 新增 ${formatCount(c.addedFiles ?? 0)} 個檔案、少了 ${formatCount(c.removedFiles ?? 0)} 個、${formatCount(c.resizedFiles ?? 0)} 個變大或變小`}
        </span>
      </span>
      {tab !== "changes" ? (
        <button className="btn btn-sm" onClick={() => setState({ tab: "changes" })}>
          看看哪裡變了
        </button>
      ) : null}
      <BannerClose id="changes" />
    </div>
  );
}
