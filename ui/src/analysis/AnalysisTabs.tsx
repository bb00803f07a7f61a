// The "分析" tab: file types, ages, largest files, long paths and (advanced) owners of the current folder,
// each read again when the folder or the change counter moves. Panels of parts not built yet stay out.
import { useEffect, useState, type ReactNode } from "react";
import { api } from "../api";
import { categoryColor, categoryLabel } from "../categories";
import { hasCommand } from "../explore/available";
import { ExportButton } from "../export/ExportDialog";
import type { ExportSource } from "../export/export";
import { openMenuFor } from "../explore/ContextMenu";
import { Glyph } from "../explore/rowParts";
import { formatCount, formatDate, formatSize } from "../format";
import { useStatusPoll } from "../frame/useStatusPoll";
import { setState, showToast, useStore } from "../store";
import { barPercent, panelFor, secondsText, visibleSubTabs } from "./logic";
import "./analysis.css";

/* eslint-disable @typescript-eslint/no-explicit-any */

const useDark = () => useStore((s) => (s.themePref === "dark" ? true : s.themePref === "light" ? false : s.systemDark));

// The reply of `read` for the current inputs; undefined until it comes. A failure keeps what was shown
// and goes to the page log as an unhandled rejection.
function useRead<T>(read: () => Promise<T>, inputs: readonly unknown[]): T | undefined {
  const [value, setValue] = useState<{ key: string; v: T } | undefined>(undefined);
  const key = JSON.stringify(inputs);
  useEffect(() => {
    let live = true;
    read().then((v) => {
      if (live) setValue({ key, v });
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return value && value.key === key ? value.v : value?.v;
}

export function AnalysisBar({ value, max, color }: { value: number; max: number; color: string }) {
  return (
    <span className="an-bar">
      <span className="an-bar-fill" style={{ width: `${barPercent(value, max)}%`, background: color }} />
    </span>
  );
}

function rowMenu(e: React.MouseEvent, id: number) {
  e.preventDefault();
  openMenuFor(e.clientX, e.clientY, [id]);
}

function RevealButton({ id }: { id: number }) {
  if (!hasCommand("reveal_item")) return null;
  return (
    <button className="btn btn-quiet btn-sm" title="在檔案管理員中顯示" onClick={() => api.revealItem(id).catch((e: unknown) => showToast(String(e)))}>
      顯示
    </button>
  );
}

export function FileRows({ rows }: { rows: any[] }) {
  const dark = useDark();
  return (
    <ol className="an-files">
      {rows.map((r, i) => (
        <li key={r.id} className="an-file" onContextMenu={(e) => rowMenu(e, r.id)}>
          <span className="an-rank num">{i + 1}</span>
          <Glyph isDir={false} color={categoryColor(r.cat, dark)} />
          <span className="an-file-name">
            <span className="name-text an-fname" title={r.name}>
              {r.name}
            </span>
            {r.tag === 1 || r.kept ? <span className="badge">保留</span> : r.tag === 2 ? <span className="badge">待確認</span> : null}
            <span className="an-file-folder muted name-text" title={r.folder}>
              {r.folder}
            </span>
          </span>
          <span className="an-date num">{formatDate(r.mtime)}</span>
          <span className="an-size num">{formatSize(r.size)}</span>
          <RevealButton id={r.id} />
        </li>
      ))}
    </ol>
  );
}

function TypesTab({ node, tick }: { node: number; tick: number }) {
  const dark = useDark();
  const types = useRead<any[]>(() => api.analysisTypes(node), [node, tick]);
  const [open, setOpen] = useState<number | null | undefined>(undefined);
  useEffect(() => setOpen(undefined), [node]);
  if (!types) return null;
  const expanded = open === undefined ? (types[0]?.cat ?? null) : open;
  const max = types[0]?.size ?? 0;
  return (
    <div className="an-panel" data-panel="types">
      <p className="an-hint muted">每一種檔案共占多少空間。點「在分布圖上看」會只顯示這一類，其他變淡。</p>
      {types.map((t) => {
        const color = categoryColor(t.cat, dark);
        const isOpen = expanded === t.cat;
        const extMax = t.exts[0]?.size ?? 0;
        return (
          <div key={t.cat} className="an-type" data-cat={t.cat}>
            <div className="an-row">
              <button className="chev-btn" title="看副檔名" aria-expanded={isOpen} onClick={() => setOpen(isOpen ? null : t.cat)}>
                {isOpen ? "▾" : "▸"}
              </button>
              <span className="swatch" style={{ background: color }} />
              <span className="an-label">{categoryLabel(t.cat)}</span>
              <AnalysisBar value={t.size} max={max} color={color} />
              <span className="an-size num">{formatSize(t.size)}</span>
              <span className="an-count num muted">{formatCount(t.files)} 個檔案</span>
              <button className="btn btn-sm" onClick={() => setState({ isolateCat: t.cat, tab: "map" })}>
                在分布圖上看
              </button>
            </div>
            {isOpen ? (
              <ul className="an-exts">
                {t.exts.map((e: any) => (
                  <li key={e.ext} className="an-row an-ext">
                    <span className="an-label">{e.ext ? `.${e.ext}` : "（沒有副檔名）"}</span>
                    <AnalysisBar value={e.size} max={extMax} color={color} />
                    <span className="an-size num">{formatSize(e.size)}</span>
                    <span className="an-count num muted">{formatCount(e.files)} 個</span>
                  </li>
                ))}
              </ul>
            ) : null}
          </div>
        );
      })}
    </div>
  );
}

function AgeFiles({ node, tick, bucket, label }: { node: number; tick: number; bucket: number; label: string }) {
  const rows = useRead<any[]>(() => api.analysisTop(node, 50, bucket), [node, tick, bucket]);
  return (
    <div className="an-sub">
      <h3 className="an-title">「{label}」最大的檔案</h3>
      <FileRows rows={rows ?? []} />
    </div>
  );
}

function AgesTab({ node, tick }: { node: number; tick: number }) {
  const ages = useRead<any[]>(() => api.analysisAges(node), [node, tick]);
  const [sel, setSel] = useState<number | null>(null);
  if (!ages) return null;
  const max = Math.max(0, ...ages.map((a) => a.size));
  return (
    <div className="an-panel" data-panel="ages">
      <p className="an-hint muted">依「最後修改日期」分組。很久沒動過的大檔案，通常最值得檢查。點一列看那段時間最大的檔案。</p>
      <div role="listbox" aria-label="檔案年齡">
        {ages.map((a, i) => (
          <div key={i} role="option" aria-selected={sel === i} className={`an-row an-age${sel === i ? " on" : ""}`} onClick={() => setSel(sel === i ? null : i)}>
            <span className="an-label">{a.label}</span>
            <AnalysisBar value={a.size} max={max} color="var(--bar-top)" />
            <span className="an-size num">{formatSize(a.size)}</span>
            <span className="an-count num muted">{formatCount(a.files)} 個檔案</span>
          </div>
        ))}
      </div>
      {sel !== null && ages[sel] ? <AgeFiles node={node} tick={tick} bucket={sel} label={ages[sel].label} /> : null}
    </div>
  );
}

function TopFilesTab({ node, tick }: { node: number; tick: number }) {
  const rows = useRead<any[]>(() => api.analysisTop(node, 100), [node, tick]);
  return (
    <div className="an-panel" data-panel="top">
      <p className="an-hint muted">目前資料夾裡最大的 100 個檔案。</p>
      <FileRows rows={rows ?? []} />
    </div>
  );
}

function copyPaths(ids: number[]) {
  api.copyPaths(ids).then(
    (n: number) => showToast(n === 1 ? "已複製路徑" : `已複製 ${n} 個路徑（一行一個）`),
    (e: unknown) => showToast(String(e)),
  );
}

function longPathsSource(node: number, rows: any[]): ExportSource {
  return {
    kind: "table",
    name: "路徑太長的檔案",
    reportRoot: node,
    table: async () => ({
      title: "路徑太長的檔案",
      columns: [
        { name: "路徑", kind: "text" },
        { name: "長度（字元）", kind: "count" },
        { name: "大小", kind: "bytes" },
        { name: "修改日期", kind: "date" },
      ],
      rows: rows.map((r) => [r.path, r.len, r.size, r.mtime ?? 0]),
    }),
  };
}

function LongPathsTab({ node, tick }: { node: number; tick: number }) {
  const data = useRead<any>(() => api.longPaths(node, 2000), [node, tick]);
  if (!data) return null;
  const canCopy = hasCommand("copy_paths");
  return (
    <div className="an-panel" data-panel="long">
      <p className="an-hint">
        完整路徑超過 260 個字元的檔案：<b>{formatCount(data.total)} 個</b>
        。很多程式（包括舊版的檔案管理員和壓縮工具）打不開這種路徑，複製或備份到別處時也可能失敗。把上層資料夾改短一點的名字，或搬到靠近磁碟根目錄的地方，就能解決。
      </p>
      {data.total > 0 && (canCopy || hasCommand("export_table")) ? (
        <div className="an-tools">
          {canCopy ? (
            <button className="btn btn-sm" onClick={() => copyPaths(data.rows.map((r: any) => r.id))}>
              複製全部路徑
            </button>
          ) : null}
          {hasCommand("export_table") ? <ExportButton source={() => longPathsSource(node, data.rows)} /> : null}
        </div>
      ) : null}
      {data.total === 0 ? <p className="an-empty muted">這裡沒有路徑超過 260 個字元的檔案。</p> : null}
      <ul className="an-long">
        {data.rows.map((r: any) => (
          <li key={r.id} className="an-long-row" onContextMenu={(e) => rowMenu(e, r.id)}>
            <span className="an-len num status-warn" title="路徑長度（字元）">
              {formatCount(r.len)}
            </span>
            <span className="an-file-name">
              <span className="name-text">{r.name}</span>
              <code className="an-path">{r.path}</code>
            </span>
            <span className="an-size num">{formatSize(r.size)}</span>
            <RevealButton id={r.id} />
            {canCopy ? (
              <button className="btn btn-quiet btn-sm" onClick={() => copyPaths([r.id])}>
                複製路徑
              </button>
            ) : null}
          </li>
        ))}
      </ul>
      {data.total > data.rows.length ? <p className="muted">只列出最長的 {formatCount(data.rows.length)} 個。</p> : null}
    </div>
  );
}

function OwnerFiles({ owner, name, result }: { owner: number; name: string; result: unknown }) {
  const [rows, setRows] = useState<any[]>([]);
  useEffect(() => {
    let live = true;
    api.ownerFiles(owner, 100).then(
      (v: any[]) => live && setRows(v),
      () => live && setRows([]),
    );
    return () => {
      live = false;
    };
  }, [owner, result]);
  return (
    <div className="an-sub">
      <h3 className="an-title">
        「{name}」最大的 {formatCount(rows.length)} 個檔案
      </h3>
      <FileRows rows={rows} />
    </div>
  );
}

function OwnersTab({ node }: { node: number }) {
  const scanId = useStore((s) => s.scanId);
  const [status, refresh] = useStatusPoll<any>(() => api.ownersStatus(), [scanId]);
  const [sel, setSel] = useState<number | null>(null);
  const running = !!status?.running;
  const result = status?.result ?? null;
  const start = () => {
    setSel(null);
    api.ownersStart(node).then(refresh, (e: unknown) => showToast(String(e)));
  };
  const rows: any[] = result?.rows ?? [];
  const sumBytes = rows.reduce((a, r) => a + r.bytes, 0);
  const sumFiles = rows.reduce((a, r) => a + r.files, 0);
  const selRow = rows.find((r) => r.owner === sel);
  return (
    <div className="an-panel" data-panel="owners">
      <div className="an-head">
        <p className="an-hint muted">每個系統帳戶擁有多少檔案與空間（檔案的「擁有者」）。要逐一讀取每個檔案的安全性資訊，只在按下時計算，可以隨時停止。</p>
        {running ? (
          <button className="btn btn-sm" onClick={() => api.ownersCancel().then(refresh)}>
            停止
          </button>
        ) : (
          <button className="btn btn-sm btn-primary" onClick={start}>
            {result ? "重新計算" : "計算擁有者"}
          </button>
        )}
      </div>
      {running ? (
        <div className="an-progress">
          <progress max={status.total || 1} value={status.done} />
          <span className="num">
            讀取擁有者… {formatCount(status.done)} / {formatCount(status.total)} 個檔案
          </span>
        </div>
      ) : null}
      {result && !running ? (
        <>
          <p className="an-summary">
            {formatCount(sumFiles)} 個檔案 · 用了 {secondsText(status.elapsedMs)} 秒
            {result.unreadable > 0 ? ` · ${formatCount(result.unreadable)} 個檔案讀不到擁有者（沒有權限）` : ""}
            。點一列看那個帳戶最大的檔案。
          </p>
          <div role="listbox" aria-label="擁有者">
            {rows.map((r) => (
              <div key={r.owner} role="option" aria-selected={sel === r.owner} className={`an-row an-owner${sel === r.owner ? " on" : ""}`} onClick={() => setSel(sel === r.owner ? null : r.owner)}>
                <span className="an-label name-text">{r.name}</span>
                <AnalysisBar value={r.bytes} max={sumBytes} color="var(--accent)" />
                <span className="an-size num">{formatSize(r.bytes)}</span>
                <span className="an-count num muted">{formatCount(r.files)} 個檔案</span>
              </div>
            ))}
          </div>
          {selRow ? <OwnerFiles owner={selRow.owner} name={selRow.name} result={result} /> : null}
        </>
      ) : null}
    </div>
  );
}

// Set by the hidden-space panel when it lands; until then the default case shows types.
export const analysisPanels: { hidden?: (p: { node: number; tick: number }) => ReactNode; small?: (p: { node: number; tick: number }) => ReactNode } = {};

export function AnalysisTabs() {
  const sub = useStore((s) => s.analysisSub);
  const advanced = useStore((s) => s.mode === "advanced");
  const node = useStore((s) => s.current);
  const tick = useStore((s) => s.tick);
  const has = (c: string) => hasCommand(c) && (c !== "hidden_space" || !!analysisPanels.hidden) && (c !== "small_stuff" || !!analysisPanels.small);
  const tabs = visibleSubTabs(advanced, has);
  const panel = panelFor(sub, advanced, has);
  let body: ReactNode;
  switch (panel) {
    case "ages":
      body = <AgesTab node={node} tick={tick} />;
      break;
    case "top":
      body = <TopFilesTab node={node} tick={tick} />;
      break;
    case "long":
      body = <LongPathsTab node={node} tick={tick} />;
      break;
    case "owners":
      body = <OwnersTab node={node} />;
      break;
    case "small":
      body = analysisPanels.small?.({ node, tick }) ?? null;
      break;
    case "hidden":
      body = analysisPanels.hidden?.({ node, tick }) ?? null;
      break;
    default:
      body = <TypesTab node={node} tick={tick} />;
  }
  return (
    <div className="analysis">
      <div className="seg an-tabs" role="tablist" aria-label="分析方式">
        {tabs.map((t) => (
          <button key={t.id} role="tab" aria-selected={sub === t.id} className={sub === t.id ? "on" : ""} onClick={() => setState({ analysisSub: t.id })}>
            {t.label}
          </button>
        ))}
      </div>
      <div className="an-body">{body}</div>
    </div>
  );
}
