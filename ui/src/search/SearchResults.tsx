// The "篩選結果" tab: the largest matches of the running filter search with their marked names, the
// way onto the map, and, when nothing matches, relaxed variants that would find something.
import { useEffect, useState } from "react";
import { api } from "../api";
import { categoryColor } from "../categories";
import { selectNode } from "../explore/actions";
import { hasCommand } from "../explore/available";
import { openMenuFor } from "../explore/ContextMenu";
import { Glyph } from "../explore/rowParts";
import { formatCount, formatDate, formatSize } from "../format";
import { EMPTY_FILTER, isDark, setState, showToast, useStore, type Filter } from "../store";
import { ExportButton } from "../export/ExportDialog";
import { rowsTable } from "../export/export";
import { debugGlobal } from "../frame/elementSize";
import { applyFilter } from "./actions";
import { filterToQuery, isFilterEmpty, pickSuggestions, relaxationProbes, type Probe } from "./filterLang";
import { highlightMatches } from "./highlight";
import "./search.css";

/* eslint-disable @typescript-eslint/no-explicit-any */

function RelaxationHints({ filter }: { filter: Filter }) {
  const current = useStore((s) => s.current);
  const [found, setFound] = useState<{ probe: Probe; total: number }[]>([]);
  const key = JSON.stringify([filter, current]);
  useEffect(() => {
    setFound([]);
    if (isFilterEmpty(filter)) return;
    let live = true;
    const probes = relaxationProbes(filter);
    Promise.all(probes.map((p) => api.search(filterToQuery(p.filter, current, 1)).then((r: any) => r.total as number))).then(
      (totals) => live && setFound(pickSuggestions(probes, totals)),
      () => live && setFound([]),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return (
    <div className="relax">
      <p>沒有找到符合的檔案。</p>
      {found.length > 0 ? (
        <p className="relax-chips">
          放寬一點試試看：
          {found.map(({ probe, total }) => (
            <button key={probe.label} type="button" className="chip" onClick={() => applyFilter(probe.filter)}>
              {probe.label}（{formatCount(total)} 個）
            </button>
          ))}
        </p>
      ) : null}
    </div>
  );
}

export function SearchResults() {
  const search = useStore((s) => s.search);
  const tick = useStore((s) => s.tick);
  const filter = useStore((s) => s.filter);
  const current = useStore((s) => s.current);
  const dark = useStore(isDark);
  const [reply, setReply] = useState<{ key: string; value: any } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const key = search ? `${JSON.stringify(search.query)}|${tick}` : "";

  useEffect(() => {
    if (!search) return;
    let live = true;
    const started = performance.now();
    api.search({ limit: 300, ...search.query }).then(
      (v: any) => {
        if (!live) return;
        const rt = performance.now() - started;
        console.log(`search "${search.label}": ${v.total} hits, backend ${(v.elapsedMs ?? 0).toFixed(1)} ms, round trip ${rt.toFixed(1)} ms`);
        debugGlobal().lastSearch = { label: search.label, total: v.total, backendMs: v.elapsedMs, roundTripMs: rt };
        setError(null);
        setReply({ key, value: v });
      },
      (e: unknown) => live && setError(String(e)),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);

  if (!search) return <div className="search-results empty muted">在上方輸入檔名，或用「篩選」的按鈕挑類型、大小、多久沒動。</div>;
  const v = reply?.value ?? null;
  const rows: any[] = v?.rows ?? [];
  return (
    <div className="search-results">
      <div className="search-head">
        <b>「{search.label}」</b>
        {v ? (
          <span className="muted num">
            找到 {formatCount(v.total)} 個、共 {formatSize(v.totalSize)} · 耗時 {Math.round(v.elapsedMs ?? 0)} 毫秒
            {v.total > rows.length ? ` · 顯示最大的 ${formatCount(rows.length)} 個` : ""}
          </span>
        ) : null}
        <span className="spacer" />
        <button type="button" className="btn btn-sm" title="分布圖只亮出符合的項目，其他變淡" disabled={!v || v.total === 0} onClick={() => setState({ tab: "map", mapFilter: true })}>
          在分布圖上看
        </button>
        {hasCommand("export_table") ? (
          <ExportButton
            source={() =>
              rows.length === 0
                ? null
                : { kind: "table", name: `篩選結果 ${search.label}`.slice(0, 40), reportRoot: current, table: async () => rowsTable("篩選結果", rows) }
            }
          />
        ) : null}
        <button type="button" className="btn btn-sm" onClick={() => applyFilter(EMPTY_FILTER)}>
          清除篩選
        </button>
      </div>
      {error ? (
        <p className="filter-error" role="alert">
          {error}
        </p>
      ) : null}
      {v && v.total === 0 ? <RelaxationHints filter={filter} /> : null}
      <ul className="search-list">
        {rows.map((r) => (
          <li
            key={r.id}
            className="search-row"
            onClick={() => selectNode(r.id, "other")}
            onContextMenu={(e) => {
              e.preventDefault();
              openMenuFor(e.clientX, e.clientY, [r.id]);
            }}
          >
            <Glyph isDir={r.isDir} color={categoryColor(r.cat, dark)} />
            <span className="search-name">
              <span className="name-text">{highlightMatches(r.name, filter.text)}</span>
              {r.tag === 1 || r.kept ? <span className="badge">保留</span> : r.tag === 2 ? <span className="badge">待確認</span> : null}
              <span className="muted name-text search-folder">{r.folder}</span>
            </span>
            <span className="num">{formatDate(r.mtime)}</span>
            <span className="num search-size">{formatSize(r.size)}</span>
            {hasCommand("reveal_item") ? (
              <button
                type="button"
                className="btn btn-quiet btn-sm"
                title="在檔案管理員中顯示"
                onClick={(e) => {
                  e.stopPropagation();
                  api.revealItem(r.id).catch((x: unknown) => showToast(String(x)));
                }}
              >
                顯示
              </button>
            ) : null}
          </li>
        ))}
      </ul>
    </div>
  );
}
