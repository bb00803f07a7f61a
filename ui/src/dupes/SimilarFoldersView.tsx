// The similar-folders finder: pairs of folders that share most of their content, each opening a
// side-by-side comparison of what is only on one side, what differs and what is the same.
import { useEffect, useState } from "react";
import { api } from "../api";
import { BasketToggleButton } from "../basket/parts";
import { formatSize } from "../format";
import { setState, useStore } from "../store";
import { Chevron, JobProgress, revealItem, ScopeChips, StartStop } from "./common";
import { FINDER_POLL_MS, useStatusPoll } from "../frame/useStatusPoll";
import { elapsedText, scopeNode, type Scope } from "./logic";

/* eslint-disable @typescript-eslint/no-explicit-any */

interface Pair {
  a: number;
  b: number;
  aPath: string;
  bPath: string;
  similarity: number;
  shared: number;
  aBytes: number;
  bBytes: number;
}

export function SimilarFoldersView() {
  const current = useStore((s) => s.current);
  const [scope, setScope] = useState<Scope>("all");
  const [status, refresh] = useStatusPoll<any>(() => api.simFoldersStatus(), [], { intervalMs: FINDER_POLL_MS });
  const [openPair, setOpenPair] = useState<string | null>(null);
  const running = !!status?.running;
  const result: Pair[] | null = status?.result ?? null;

  const start = () => {
    setOpenPair(null);
    api.simFoldersStart(scopeNode(scope, current)).then(refresh, (e: unknown) => setState({ error: String(e) }));
  };

  return (
    <div className="dp-view" data-sub="folders">
      <div className="dp-options">
        <ScopeChips scope={scope} onChange={setScope} />
        <span className="spacer" />
        <StartStop running={running} onStop={() => api.simCancel("folders").then(refresh, () => {})} onStart={start} label="開始找相似的資料夾" />
      </div>
      <p className="dp-note muted">
        找出內容有一半以上相同的資料夾（例如同一個專案複製出來再各自修改的版本）。比較時<b>不算可重建的快取</b>
        （Unity 的 Library / Temp、node_modules、.venv、target 等）：快取會自動重建，所以不算。
      </p>
      {running ? (
        <JobProgress
          status={status}
          label={status.stage <= 1 ? "第 1 步：用路徑和大小找出可能相似的資料夾" : `第 2 步：比對內容 ${formatSize(status.done)} / ${formatSize(status.total)}`}
        />
      ) : null}
      {!running && result ? (
        <>
          <div className="dp-summary">
            <p className="dp-big">{result.length > 0 ? `${result.length} 對相似的資料夾` : "沒有找到相似的資料夾"}</p>
            <p className="muted">
              {status.cancelled ? "已停止 · " : ""}讀了 {formatSize(status.readBytes)} · 用了 {elapsedText(status.elapsedMs)}
            </p>
          </div>
          {result.map((p) => {
            const k = `${p.a}:${p.b}`;
            return <FolderPairCard key={k} pair={p} open={openPair === k} onToggle={() => setOpenPair(openPair === k ? null : k)} />;
          })}
        </>
      ) : null}
      {!running && !result ? (
        <p className="dp-note muted">按「開始找相似的資料夾」。先用「相對路徑 + 大小」快速篩選（不讀檔），再比對兩邊相同位置檔案的內容。</p>
      ) : null}
    </div>
  );
}

export function FolderPairCard({ pair: p, open, onToggle }: { pair: Pair; open: boolean; onToggle: () => void }) {
  const pct = Math.round(p.similarity * 100);
  return (
    <section className="dp-card dp-pair" data-pair={p.aPath}>
      <div className="dp-card-head">
        <button className="icon-btn icon-btn-sm btn-quiet" aria-expanded={open} title={open ? "收起" : "並排比較"} onClick={onToggle}>
          <Chevron open={open} />
        </button>
        <span className="dp-pct num">{pct} %</span>
        <span className="an-bar dp-pct-bar" title="共同內容 ÷ 兩邊合起來">
          <span className="an-bar-fill" style={{ width: `${pct}%`, background: "var(--bar-top)" }} />
        </span>
        <span className="dp-pair-paths" onClick={onToggle}>
          <span className="path-text">A　{p.aPath}</span>
          <span className="path-text">B　{p.bPath}</span>
        </span>
        <span className="spacer" />
        <span className="muted num" title="兩邊各自的大小（不含快取）">
          A {formatSize(p.aBytes)} · B {formatSize(p.bBytes)}
        </span>
        <span className="dp-card-wasted num">只留一份可省約 {formatSize(p.shared)}</span>
      </div>
      {open ? <FolderCompareView pair={p} /> : null}
    </section>
  );
}

const COMPARE_TABS = [
  { key: "onlyA", label: "只在 A" },
  { key: "onlyB", label: "只在 B" },
  { key: "differ", label: "兩邊不同" },
  { key: "same", label: "兩邊相同" },
] as const;

const COMPARE_LIST = 12;

export function FolderCompareView({ pair: p }: { pair: Pair }) {
  const [data, setData] = useState<any>(null);
  const [error, setError] = useState<string | null>(null);
  const [tab, setTab] = useState<(typeof COMPARE_TABS)[number]["key"]>("onlyA");
  useEffect(() => {
    let live = true;
    setData(null);
    setError(null);
    api.simFoldersCompare(p.a, p.b).then(
      (v: any) => live && setData(v),
      (e: unknown) => live && setError(String(e)),
    );
    return () => {
      live = false;
    };
  }, [p.a, p.b]);
  if (error) return <p className="dp-warn status-warn">{error}</p>;
  if (!data) return <p className="muted">比較中…</p>;
  const part = data[tab];
  return (
    <div className="dp-compare">
      <div className="dp-sides">
        {(["A", "B"] as const).map((side) => {
          const id = side === "A" ? p.a : p.b;
          return (
            <div key={side} className="dp-side">
              <b>{side}</b> <span className="num">{formatSize(side === "A" ? p.aBytes : p.bBytes)}（不含快取）</span>
              <button className="btn-link" onClick={() => revealItem(id)}>
                在檔案管理員中顯示
              </button>
              <BasketToggleButton id={id} label={`把 ${side} 整個加入清理籃`} />
            </div>
          );
        })}
      </div>
      <div className="seg seg-sm" role="tablist" aria-label="比較結果">
        {COMPARE_TABS.map((t) => (
          <button key={t.key} role="tab" aria-selected={tab === t.key} className={tab === t.key ? "on" : ""} onClick={() => setTab(t.key)}>
            {t.label} {data[t.key].count} 個檔案 · {formatSize(data[t.key].bytes)}
          </button>
        ))}
      </div>
      {part.count === 0 ? (
        <p className="muted">沒有檔案</p>
      ) : (
        <ul className="dp-compare-files">
          {part.top.slice(0, COMPARE_LIST).map(([path, size]: [string, number]) => (
            <li key={path}>
              <span className="path-text">{path}</span>
              <span className="num muted">{formatSize(size)}</span>
            </li>
          ))}
        </ul>
      )}
      {part.count > COMPARE_LIST ? <p className="muted">…還有 {part.count - COMPARE_LIST} 個（只列最大的）</p> : null}
    </div>
  );
}
