// The "changes" tab: the comparison with the previous scan, the growth chart and what the change
// journal saw in the last day.
import { useEffect, useState } from "react";
import { api } from "../api";
import { revealInMap } from "../explore/actions";
import { formatCount, formatDayTime, formatSize } from "../format";
import { Icon } from "../frame/icons";
import { AdminOffer } from "../scan/AdminOffer";
import { setState, useStore } from "../store";
import { deltaText, splitPath, type ChangeRowData } from "./changes";
import { TrendChart } from "./TrendChart";
import { useScanChanges } from "./useScanChanges";
import "./changes.css";

const ROWS = 15;

function Delta({ d }: { d: number }) {
  return <span className={`change-delta ${d > 0 ? "delta-grow" : "delta-shrink"}`}>{deltaText(d)}</span>;
}

export function ChangeRow({ row, folders }: { row: ChangeRowData; folders: boolean }) {
  const { name, folder } = splitPath(row.path);
  return (
    <li className="change-row">
      <Delta d={row.delta} />
      <span className="change-name">
        <span className="change-title">
          {name}
          {row.kind === 1 ? <span className="badge badge-new">新的</span> : null}
          {row.kind === 2 ? <span className="badge badge-gone">已不在</span> : null}
        </span>
        <span className="change-folder muted">{folder}</span>
      </span>
      {folders && row.kind === 3 ? (
        <span className="muted change-sizes">
          {formatSize(row.old)} → {formatSize(row.new)}
        </span>
      ) : null}
      {row.id !== null ? (
        <button
          className="icon-btn icon-btn-sm change-locate"
          title="在分布圖上看"
          aria-label="在分布圖上看"
          onClick={() => {
            setState({ tab: "map" });
            revealInMap(row.id!);
          }}
        >
          <Icon name="search" />
        </button>
      ) : null}
    </li>
  );
}

function ChangeSection({ title, hint, rows, folders }: { title: string; hint?: string; rows: ChangeRowData[]; folders: boolean }) {
  if (rows.length === 0) return null;
  return (
    <section className="change-section">
      <h3>
        {title}
        {hint ? <span className="muted">{` · ${hint}`}</span> : null}
      </h3>
      <ul>
        {rows.slice(0, ROWS).map((r, i) => (
          <ChangeRow key={`${r.path}-${i}`} row={r} folders={folders} />
        ))}
      </ul>
    </section>
  );
}

type Recent = { rows: { id: number; name: string; folder: string; size: number; what: string }[]; records: number; created: number; deleted: number };

export function RecentChangesSection() {
  const elevated = useStore((s) => s.elevated);
  const mode = useStore((s) => s.progress?.mode ?? null);
  const [answer, setAnswer] = useState<{ ok: Recent } | { err: string } | null>(null);

  useEffect(() => {
    if (!elevated) return;
    let live = true;
    setAnswer(null);
    api.recentChanges().then(
      (r: Recent) => live && setAnswer({ ok: r }),
      (e) => live && setAnswer({ err: String(e) }),
    );
    return () => {
      live = false;
    };
  }, [elevated, mode]);

  return (
    <section className="change-section recent-changes">
      <h3>
        過去 24 小時有變動的檔案 <span className="muted">· 依系統的變更紀錄，不用重新掃描</span>
      </h3>
      {!elevated ? (
        <p>
          <Icon name="shield" /> 需要系統管理員才能讀取系統的變更紀錄。 <AdminOffer compact quiet />
        </p>
      ) : answer === null ? (
        <p className="muted">讀取中…</p>
      ) : "err" in answer ? (
        <p className="muted">{answer.err}</p>
      ) : (
        <>
          <p>
            共 {formatCount(answer.ok.records)} 筆紀錄：新增 {formatCount(answer.ok.created)} 個、刪除 {formatCount(answer.ok.deleted)} 個檔案。
          </p>
          <ul>
            {answer.ok.rows.slice(0, ROWS).map((r, i) => (
              <li className="change-row" key={`${r.id}-${i}`}>
                <span className="change-delta">{formatSize(r.size)}</span>
                <span className="change-name">
                  <span className="change-title">{r.name}</span>
                  <span className="change-folder muted">{r.folder}</span>
                </span>
                <span className="muted">{r.what}</span>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

export function ChangesPanel() {
  const c = useScanChanges();
  if (!c) return null;
  if (c.state === "computing") return <div className="changes-panel muted">正在和上次的掃描結果比對…</div>;
  if (c.state !== "ready" || c.prevAt == null) {
    return (
      <div className="changes-panel">
        <p>這是這個資料夾第一次掃描；下次再掃描時，這裡會列出哪些資料夾長大了、多了哪些大檔。</p>
        <TrendChart />
        <RecentChangesSection />
      </div>
    );
  }
  const delta = c.delta ?? 0;
  const folders = c.folders ?? [];
  return (
    <div className="changes-panel">
      <p className="changes-summary">
        <span className={`changes-total ${delta > 0 ? "delta-grow" : "delta-shrink"}`}>{deltaText(delta)}</span>{" "}
        <span className="muted">
          {formatDayTime(c.prevAt)} 掃描時 {formatSize(c.oldTotal)} → 現在 {formatSize(c.newTotal)}
        </span>
      </p>
      <TrendChart />
      <div className="changes-grid">
        <ChangeSection title="長大最多的資料夾" hint="空間主要花在這些地方" rows={folders.filter((r) => r.delta > 0)} folders />
        <ChangeSection title="新出現的大檔" hint="上次掃描時還沒有" rows={c.added ?? []} folders={false} />
        <ChangeSection title="變大或變小的檔案" hint="同一個檔案，大小不一樣了" rows={c.resized ?? []} folders={false} />
        <ChangeSection title="變小的資料夾" rows={folders.filter((r) => r.delta < 0)} folders />
        <ChangeSection title="不見的東西" hint="上次有、這次沒有" rows={c.removed ?? []} folders={false} />
      </div>
      <RecentChangesSection />
    </div>
  );
}
