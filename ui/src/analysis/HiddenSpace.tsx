// What a whole-volume scan cannot see: the "看不到的空間" sub-tab, its items, and the banner under the top bar.
import { useEffect, useState } from "react";
import { api } from "../api";
import { revealInMap } from "../explore/actions";
import { hasCommand } from "../explore/available";
import { formatSize } from "../format";
import { AdminOffer } from "../scan/AdminOffer";
import { BannerClose, useBannerDismissed } from "../scan/banners";
import { setState, useStore } from "../store";
import { analysisPanels } from "./AnalysisTabs";
import { hiddenBannerShows, itemSizeText, SYSTEM_TOOL_LABELS, type HiddenItem, type HiddenReport } from "./hiddenSpace";

// Undefined until the first reply; null for a folder scan or a failed read.
export function useHiddenSpace(): HiddenReport | null | undefined {
  const done = useStore((s) => !!s.progress?.done);
  const tick = useStore((s) => s.tick);
  const scanId = useStore((s) => s.scanId);
  const [report, setReport] = useState<HiddenReport | null | undefined>(undefined);
  useEffect(() => {
    if (!done) return;
    let live = true;
    api.hiddenSpace().then(
      (r: HiddenReport | null) => live && setReport(r ?? null),
      () => live && setReport(null),
    );
    return () => {
      live = false;
    };
  }, [done, tick, scanId]);
  return done ? report : undefined;
}

export function HiddenSpaceItem({ item, drive }: { item: HiddenItem; drive: string }) {
  const tool = item.action && hasCommand("open_system_tool") ? SYSTEM_TOOL_LABELS[item.action] : undefined;
  return (
    <li className="hs-item" data-key={item.key}>
      <div className="hs-text">
        <b>{item.title}</b>
        {item.count > 0 ? `（${item.count} 個）` : null}
        <div className="muted hs-explain">{item.explain}</div>
      </div>
      <span className="hs-size num">{itemSizeText(item, formatSize)}</span>
      {tool ? (
        <button className="btn btn-sm" onClick={() => api.openSystemTool(item.action!, drive).catch((e: unknown) => setState({ error: String(e) }))}>
          {tool}
        </button>
      ) : null}
      {item.inScan && item.id !== null && item.id !== undefined ? (
        <button
          className="btn btn-quiet btn-sm"
          onClick={() => {
            setState({ tab: "map" });
            revealInMap(item.id!);
          }}
        >
          在分布圖上看
        </button>
      ) : null}
    </li>
  );
}

export function HiddenSpacePanel() {
  const report = useHiddenSpace();
  const root = useStore((s) => s.root);
  if (report === undefined) return <div className="an-panel" data-panel="hidden"><p className="muted">讀取中…</p></div>;
  if (report === null)
    return (
      <div className="an-panel" data-panel="hidden">
        <p className="an-hint">
          這一頁用在掃描整顆磁碟時（例如 /）：比較「磁碟已用」和「掃描找到」的差距，並說明差在哪裡。目前掃描的是資料夾 {root}。
        </p>
      </div>
    );
  const gapPos = Math.max(0, report.gap);
  const dc = report.doubleCounted ?? 0;
  const real = report.scanned - dc;
  const whole = Math.max(1, Math.max(0, real) + gapPos);
  const hidden = report.items.filter((i) => !i.inScan);
  const seen = report.items.filter((i) => i.inScan);
  return (
    <div className="an-panel" data-panel="hidden">
      <div className="hs-bar" aria-label="已用空間的組成" role="img">
        <span className="hs-bar-real" style={{ width: `${(Math.max(0, real) / whole) * 100}%` }} />
        <span className="hs-bar-gap" style={{ width: `${(gapPos / whole) * 100}%` }} />
      </div>
      <p className="hs-sentence">
        {report.drive} 已用 <b>{formatSize(report.used)}</b>：掃描找到 <b>{formatSize(report.scanned)}</b>
        {dc > 0 ? (
          <>
            （其中約 {formatSize(dc)} 是同一份檔案的重複名字，實際約 <b>{formatSize(real)}</b>）
          </>
        ) : null}
        {report.gap > 0 ? (
          <>
            ，看不到的 <b className="status-warn">{formatSize(report.gap)}</b>
          </>
        ) : (
          "，比已用還多（同一份檔案有好幾個名字時會被算好幾次，例如 WinSxS）"
        )}
        。本工具不會直接刪除下面這些系統檔案；按鈕會開啟系統自己的工具。
      </p>
      <h3 className="an-title">掃描看不到的</h3>
      <ul className="hs-items">
        {hidden.map((i) => (
          <HiddenSpaceItem key={i.key} item={i} drive={report.drive} />
        ))}
        <li className="hs-item hs-unexplained">
          <div className="hs-text">
            <b>其他無法說明的部分</b>
            <div className="muted hs-explain">多半在沒有權限讀取的資料夾、還原點或檔案系統保留的空間裡；用系統管理員身分重新掃描可以看得更完整。</div>
          </div>
          <span className="hs-size num">{report.unexplained > 0 ? formatSize(report.unexplained) : "—"}</span>
          <AdminOffer compact quiet />
        </li>
      </ul>
      {seen.length > 0 ? (
        <>
          <h3 className="an-title">看得到、但屬於系統的大檔案</h3>
          <ul className="hs-items">
            {seen.map((i) => (
              <HiddenSpaceItem key={i.key} item={i} drive={report.drive} />
            ))}
          </ul>
        </>
      ) : null}
    </div>
  );
}

export function HiddenSpaceBanner() {
  const report = useHiddenSpace();
  const dismissed = useBannerDismissed("hidden");
  if (dismissed || !report || !hiddenBannerShows(report)) return null;
  return (
    <div className="banner banner-hidden" role="note">
      <span className="banner-text">
        {report.drive} 已用 <b>{formatSize(report.used)}</b>，掃描找到的實際占用約 <b>{formatSize(report.scanned - (report.doubleCounted ?? 0))}</b>，有{" "}
        <b>{formatSize(report.gap)}</b> 是看不到的。
      </span>
      <button className="btn btn-sm" onClick={() => setState({ tab: "analysis", analysisSub: "hidden" })}>
        看看是什麼
      </button>
      <BannerClose id="hidden" />
    </div>
  );
}

analysisPanels.hidden = () => <HiddenSpacePanel />;
