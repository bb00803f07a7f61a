// The identical-folders finder: folders whose every file matches in place, size and content; nothing is
// ticked for the user, who picks the copies to clear.
import { useMemo } from "react";
import { api } from "../api";
import { Glyph } from "../explore/rowParts";
import { formatSize } from "../format";
import { useStatusPoll } from "../frame/useStatusPoll";
import { setState, useStore } from "../store";
import { addTickedMedia, RevealButton, TickedKeepButton, useTicks, type Ticks } from "./common";
import { elapsedText, isKeepMarked, pathDiffParts } from "./logic";

/* eslint-disable @typescript-eslint/no-explicit-any */

interface FolderGroup {
  folders: any[];
  paths: string[];
  size: number;
  files: number;
}

export function DupFoldersView() {
  const scanId = useStore((s) => s.scanId);
  const current = useStore((s) => s.current);
  const [status, refresh] = useStatusPoll<any>(() => api.dupFoldersStatus(), [scanId]);
  const ticks = useTicks();
  const basket = useStore((s) => s.basket);
  const inBasket = useMemo(() => new Set(basket), [basket]);
  const running = !!status?.running;
  const result: FolderGroup[] | null = status?.result ?? null;

  const start = () => {
    ticks.replace([]);
    api.dupFoldersStart(current).then(refresh, (e: unknown) => setState({ error: String(e) }));
  };
  const sizeOf = new Map<number, number>();
  const rowOf = new Map<number, any>();
  for (const g of result ?? []) {
    for (const f of g.folders) {
      sizeOf.set(f.id, g.size);
      rowOf.set(f.id, f);
    }
  }
  const ids = [...ticks.ticked];
  const bytes = ids.reduce((a, id) => a + (sizeOf.get(id) ?? 0), 0);
  const saving = (result ?? []).reduce((a, g) => a + g.size * (g.folders.length - 1), 0);

  return (
    <div className="dp-view" data-sub="dupfolders">
      <div className="dp-options">
        <p className="dp-note">
          內容<b>完全相同</b>
          的資料夾：每個檔案的位置、大小和內容都一樣（逐一比對內容雜湊）。常見於備份了兩次的相片、複製出來的專案。程式自己需要的副本（node_modules、Unity
          Library 這類開發快取、程式資料夾、.git）不列入，因為刪了程式會壞或要重新下載。
        </p>
        <button className="btn btn-primary" disabled={running} onClick={start}>
          {result ? "重新找" : "開始找重複的資料夾"}
        </button>
      </div>
      {running ? (
        <p className="dp-line muted">
          比對內容中… {formatSize(status.done)} / {formatSize(status.total)}
        </p>
      ) : null}
      {!running && result ? (
        result.length === 0 ? (
          <p className="dp-empty muted">這裡沒有內容完全相同的資料夾。</p>
        ) : (
          <>
            <div className="dp-summary">
              <p className="dp-big">每組只留一份可以省下 {formatSize(saving)}</p>
              <p className="muted">
                {result.length} 組完全相同的資料夾 · 用了 {elapsedText(status.elapsedMs)}
              </p>
            </div>
            <div className="dp-tickbar">
              不會自動勾選；勾選要清掉的那幾份：
              <span className="spacer" />
              <button className="btn btn-primary" disabled={ids.length === 0} onClick={() => addTickedMedia(ids, bytes, false)}>
                把勾選的 {ids.length} 個資料夾加入清理籃
              </button>
              <TickedKeepButton ids={ids} rows={rowOf} />
            </div>
            {result.map((g, i) => (
              <DupFolderGroup key={g.folders[0]?.id ?? i} group={g} ticks={ticks} inBasket={inBasket} />
            ))}
          </>
        )
      ) : null}
    </div>
  );
}

export function DupFolderGroup({ group: g, ticks, inBasket }: { group: FolderGroup; ticks: Ticks; inBasket: ReadonlySet<number> }) {
  const parts = pathDiffParts(g.paths);
  const n = g.folders.length;
  const order = g.folders.filter((f) => !inBasket.has(f.id)).map((f) => f.id);
  return (
    <section className="dp-card" data-group={g.paths[0]}>
      <div className="dp-card-head">
        <span className="dp-card-name">{n} 份相同的資料夾</span>
        <span className="muted">
          每份 {formatSize(g.size)}・{g.files} 個檔案
        </span>
        <span className="spacer" />
        <span className="dp-card-wasted num">只留一份可省 {formatSize(g.size * (n - 1))}</span>
      </div>
      <ul className="dp-rows">
        {g.folders.map((f, i) => {
          const held = inBasket.has(f.id);
          return (
            <li key={f.id} className={`dp-row dp-folder-row${ticks.ticked.has(f.id) ? " on" : ""}`}>
              <input
                type="checkbox"
                aria-label={g.paths[i]}
                checked={ticks.ticked.has(f.id)}
                disabled={held}
                onChange={() => {}}
                onClick={(e) => ticks.click(order, f.id, e.shiftKey)}
              />
              <Glyph isDir color="var(--folder)" />
              <span className="dp-path name-text path-text" title={g.paths[i]}>
                {parts[i].map((p, k) => (
                  <span key={k} className={p.same ? "dp-same" : "dp-diff"}>
                    {p.text}
                  </span>
                ))}
              </span>
              {isKeepMarked(f) ? <span className="badge">已標記保留</span> : null}
              {held ? <span className="badge">已在清理籃</span> : null}
              <RevealButton id={f.id} />
            </li>
          );
        })}
      </ul>
    </section>
  );
}
