// The treemap pane of the explore view: asks the back end for the current folder's layout, paints it
// on a base canvas with a hover/selection overlay on top, and shows the tooltip and category legend.
import { useEffect, useMemo, useRef, useState } from "react";
import { api } from "../api";
import { CATEGORIES, categoryColor, categoryLabel } from "../categories";
import { formatCount, formatPercent, formatSize } from "../format";
import { debugGlobal, useElementSize } from "../frame/elementSize";
import { isDark, setState, useStore } from "../store";
import {
  enterTarget,
  highlightedRects,
  hitTest,
  KIND_FILE,
  KIND_FOLDER,
  KIND_FRAME,
  KIND_MERGED,
  markText,
  tooltipPosition,
  tooltipTitle,
  type TreemapRect,
} from "./treemapDecode";
import { navigationClock, TreemapFetcher, type TreemapLayout } from "./treemapFetch";
import { drawTreemap, drawTreemapOverlay } from "./treemapPaint";
import "./treemap.css";

// The explore view's store actions; its navigate also calls noteNavigation (treemapFetch) so the
// map can time a folder change.
export interface TreemapActions {
  selectNode(id: number, source: string, mode?: "replace" | "toggle"): void;
  navigate(id: number): void;
}

interface Perf {
  lastFetchMs: number;
  lastDrawMs: number;
  rects: number;
  lastTreemapMs: number;
  samples: number[];
}

function debugSlot(): Record<string, unknown> & { perf: Perf } {
  const dmk = debugGlobal();
  dmk.perf ??= { lastFetchMs: 0, lastDrawMs: 0, rects: 0, lastTreemapMs: 0, samples: [] };
  return dmk as Record<string, unknown> & { perf: Perf };
}

export function TreemapView({ actions }: { actions: TreemapActions }) {
  const scanId = useStore((s) => s.scanId);
  const current = useStore((s) => s.current);
  const tick = useStore((s) => s.tick);
  const running = useStore((s) => !!s.progress && s.progress.done === false);
  const selected = useStore((s) => s.selected);
  const selectedPath = useStore((s) => s.selectedPath);
  const multi = useStore((s) => s.multi);
  const metric = useStore((s) => s.metric);
  const mapFilter = useStore((s) => s.mapFilter);
  const search = useStore((s) => s.search);
  const isolateCat = useStore((s) => s.isolateCat);
  const dark = useStore((s) => isDark(s));

  const [boxEl, setBoxEl] = useState<HTMLDivElement | null>(null);
  const baseRef = useRef<HTMLCanvasElement>(null);
  const overlayRef = useRef<HTMLCanvasElement>(null);
  const box = useElementSize(boxEl);

  const [layout, setLayout] = useState<TreemapLayout | null>(null);
  const [pointer, setPointer] = useState<{ x: number; y: number } | null>(null);
  const [hoverPath, setHoverPath] = useState<{ node: number; path: string | null } | null>(null);
  const [legendCat, setLegendCat] = useState<number | null>(null);
  const [currentSize, setCurrentSize] = useState<number | null>(null);
  const navStart = useRef<number | null>(null);

  const filter = mapFilter && search ? search.query : null;
  const filterText = filter === null ? "" : JSON.stringify(filter);
  const key = `${metric}|${filterText}`;

  const fetcher = useMemo(
    () =>
      new TreemapFetcher({
        now: () => performance.now(),
        setTimer: (fn, ms) => window.setTimeout(fn, ms),
        clearTimer: (h) => window.clearTimeout(h as number),
        request: (node, w, h, m, f) => api.treemap(node, w, h, m, f),
        onLayout: (l, ms) => {
          debugSlot().perf.lastFetchMs = ms;
          setLayout(l);
        },
        onError: (e) => console.warn("treemap failed", e),
      }),
    [],
  );
  useEffect(() => () => fetcher.dispose(), [fetcher]);

  // A new scan shows nothing of the old one.
  useEffect(() => setLayout(null), [scanId]);

  useEffect(() => {
    if (scanId === null || box.w < 8 || box.h < 8) return;
    if (navigationClock.start !== null) {
      navStart.current = navigationClock.start;
      navigationClock.start = null;
    }
    fetcher.update({ scanId, node: current, w: box.w, h: box.h, key, metric, filter, running });
    // The filter takes part through its text.
  }, [fetcher, scanId, current, box.w, box.h, tick, running, metric, filterText]);

  useEffect(() => {
    if (scanId === null) return;
    let live = true;
    api.nodeInfo(current).then(
      (info) => {
        if (live) setCurrentSize(typeof info?.size === "number" ? info.size : null);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [scanId, current, tick]);

  const shown = layout && layout.node === current ? layout : null;
  const isolated = legendCat ?? isolateCat;

  useEffect(() => {
    const canvas = baseRef.current;
    if (!canvas || box.w <= 0 || box.h <= 0) return;
    const t0 = performance.now();
    const painted = drawTreemap(canvas, shown, {
      w: box.w,
      h: box.h,
      dpr: window.devicePixelRatio || 1,
      dark,
      isolated,
      metric,
    });
    const dmk = debugSlot();
    dmk.perf.lastDrawMs = performance.now() - t0;
    dmk.perf.rects = painted;
    dmk.treemapRects = shown ? shown.rects : [];
    if (shown && navStart.current !== null) {
      const ms = performance.now() - navStart.current;
      navStart.current = null;
      dmk.perf.lastTreemapMs = ms;
      dmk.perf.samples.push(ms);
    }
  }, [shown, box.w, box.h, dark, isolated, current, metric]);

  // Hit testing and outlines only while the layout matches the box exactly (not during a resize).
  const active = shown && shown.w === box.w && shown.h === box.h ? shown : null;
  const hovered = active && pointer ? hitTest(active.rects, pointer.x, pointer.y) : null;
  const highlighted = useMemo(
    () => (active ? highlightedRects(active.rects, { current, selected, selectedPath, multi }) : []),
    [active, current, selected, selectedPath, multi],
  );

  useEffect(() => {
    const canvas = overlayRef.current;
    if (!canvas || box.w <= 0 || box.h <= 0) return;
    drawTreemapOverlay(canvas, { w: box.w, h: box.h, dpr: window.devicePixelRatio || 1, dark }, highlighted, hovered);
    const r = canvas.getBoundingClientRect();
    debugSlot().treemapBox = { x: r.x, y: r.y, width: r.width, height: r.height };
  }, [highlighted, hovered, box.w, box.h, dark]);

  // The hovered node's path, asked once per node; a late answer for another node is dropped.
  const hoverNode = hovered ? hovered.node : null;
  const hoverNodeRef = useRef<number | null>(null);
  hoverNodeRef.current = hoverNode;
  useEffect(() => {
    if (hoverNode === null) return;
    if (hoverPath && hoverPath.node === hoverNode) return;
    setHoverPath({ node: hoverNode, path: null });
    api.nodeInfo(hoverNode).then(
      (info) => {
        if (hoverNodeRef.current === hoverNode && typeof info?.path === "string")
          setHoverPath({ node: hoverNode, path: info.path });
      },
      () => {},
    );
  }, [hoverNode]);

  const at = (e: React.MouseEvent) => {
    const r = overlayRef.current!.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };
  const recordAt = (e: React.MouseEvent): TreemapRect | null => {
    if (!active) return null;
    const p = at(e);
    return hitTest(active.rects, p.x, p.y);
  };

  const onClick = (e: React.MouseEvent) => {
    const r = recordAt(e);
    if (!r) return;
    actions.selectNode(r.node, "treemap", e.ctrlKey || e.metaKey || e.shiftKey ? "toggle" : "replace");
  };
  const onDoubleClick = (e: React.MouseEvent) => {
    const r = recordAt(e);
    if (!r) return;
    const target = enterTarget(r, current);
    if (target !== null) actions.navigate(target);
  };
  const onContextMenu = (e: React.MouseEvent) => {
    e.preventDefault();
    const r = recordAt(e);
    if (!r) return;
    let ids = multi;
    if (!multi.includes(r.node)) {
      actions.selectNode(r.node, "treemap");
      ids = [r.node];
    }
    setState({ menu: { x: e.clientX, y: e.clientY, ids } });
  };

  const emptyFolder = shown !== null && shown.rects.length === 0 && currentSize === 0;

  return (
    <div className="treemap-pane">
      <div className="treemap-box" ref={setBoxEl}>
        <canvas className="treemap-canvas" ref={baseRef} style={{ width: box.w, height: box.h }} />
        <canvas
          className="treemap-canvas treemap-overlay"
          ref={overlayRef}
          role="img"
          aria-label="空間分布圖（treemap）"
          style={{ width: box.w, height: box.h }}
          onPointerMove={(e) => setPointer(at(e))}
          onPointerLeave={() => setPointer(null)}
          onClick={onClick}
          onDoubleClick={onDoubleClick}
          onContextMenu={onContextMenu}
        />
        {emptyFolder && <div className="treemap-empty">此資料夾沒有占用空間</div>}
        {filter !== null && search && (
          <div className="treemap-filter-banner">
            <span>只亮出符合「{search.label}」的項目，其他變淡</span>
            <button type="button" onClick={() => setState({ tab: "search" })}>
              看清單
            </button>
            <button type="button" onClick={() => setState({ mapFilter: false })}>
              顯示全部
            </button>
          </div>
        )}
        {hovered && pointer && (
          <Tooltip
            rect={hovered}
            path={hoverPath && hoverPath.node === hovered.node ? hoverPath.path : null}
            pointer={pointer}
            box={box}
            currentSize={currentSize}
            dark={dark}
          />
        )}
      </div>
      <Legend isolated={isolated} isolateCat={isolateCat} onHover={setLegendCat} dark={dark} />
    </div>
  );
}

function Tooltip(props: {
  rect: TreemapRect;
  path: string | null;
  pointer: { x: number; y: number };
  box: { w: number; h: number };
  currentSize: number | null;
  dark: boolean;
}) {
  const { rect: r, pointer, box } = props;
  const pos = tooltipPosition(pointer.x, pointer.y, box.w, box.h);
  const folderLike = r.kind === KIND_FRAME || r.kind === KIND_FOLDER;
  return (
    <div className="treemap-tooltip" role="tooltip" style={{ left: pos.left, top: pos.top }}>
      <div className="treemap-tooltip-title">{tooltipTitle(r, props.path ?? "…")}</div>
      <dl>
        <dt>大小</dt>
        <dd>
          {formatSize(r.size)}
          {markText(r.mark)}
        </dd>
        <dt>占這個資料夾</dt>
        <dd>{formatPercent(r.size, props.currentSize ?? 0)}</dd>
        {r.kind === KIND_MERGED && r.aux !== 1 ? null : (
          <>
            <dt>檔案數</dt>
            <dd>{r.kind === KIND_FILE ? "1" : formatCount(r.count)}</dd>
          </>
        )}
        <dt>類別</dt>
        <dd>
          <span className="treemap-swatch" style={{ background: categoryColor(r.cat, props.dark) }} />
          {folderLike ? `大多是${categoryLabel(r.cat)}` : categoryLabel(r.cat)}
        </dd>
      </dl>
    </div>
  );
}

function Legend(props: {
  isolated: number | null;
  isolateCat: number | null;
  onHover: (cat: number | null) => void;
  dark: boolean;
}) {
  return (
    <aside className="treemap-legend" aria-label="檔案類別圖例">
      <div className="treemap-legend-head">檔案類別</div>
      <ul>
        {CATEGORIES.map((c) => (
          <li
            key={c.id}
            className={props.isolated === c.id ? "active" : undefined}
            onPointerEnter={() => props.onHover(c.id)}
            onPointerLeave={() => props.onHover(null)}
          >
            <span className="treemap-swatch" style={{ background: props.dark ? c.dark : c.light }} />
            {c.label}
          </li>
        ))}
        <li className="treemap-legend-merged">
          <span className="treemap-swatch striped" />
          很多小檔案（合成一塊）
        </li>
      </ul>
      {props.isolateCat !== null && (
        <button type="button" onClick={() => setState({ isolateCat: null })}>
          顯示全部類別
        </button>
      )}
      <p className="treemap-legend-hint">滑過類別可單獨顯示。點擊選取，雙擊資料夾進入。</p>
    </aside>
  );
}
