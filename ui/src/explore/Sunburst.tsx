// The ring shape of the space map: the current folder's children as concentric SVG rings, coloured by
// category, with mouse and keyboard navigation and a legend column.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../api";
import { CATEGORIES, categoryColor } from "../categories";
import { formatCount, formatSize } from "../format";
import { debugGlobal, useElementSize } from "../frame/elementSize";
import { isDark, useStore } from "../store";
import { openMenuFor } from "./ContextMenu";
import {
  arcMiddle,
  arcPath,
  ringGeometry,
  ringRadii,
  SUNBURST_RINGS,
  sunburstKeyTarget,
  sunburstTooltipPos,
  type SunburstArc,
} from "./sunburst";
import "./treemap.css";

export interface SunburstActions {
  selectNode(id: number, source: string, mode?: "replace" | "toggle"): void;
  navigate(id: number): void;
  goUp(): void;
}

const mergedColor = (dark: boolean) => (dark ? "#3a3a37" : "#d9d8d2");

const valueText = (v: number, files: boolean) => (files ? `${formatCount(v)} 個檔案` : formatSize(v));

interface ArcsProps {
  arcs: SunburstArc[];
  paths: string[];
  selected: number | null;
  dark: boolean;
  files: boolean;
  actions: SunburstActions;
  onTip: (arc: SunburstArc, e: React.PointerEvent) => void;
}

// The arcs on their own, so a pointer move that only moves the tooltip leaves them alone.
const SunburstArcs = memo(function SunburstArcs({ arcs, paths, selected, dark, files, actions, onTip }: ArcsProps) {
  return (
    <>
      {arcs.map((a, i) => {
        const merged = a.merged > 0;
        const isSel = !merged && a.id === selected;
        return (
          <path
            key={i}
            id={`sb-arc-${i}`}
            className={`sunburst-arc${isSel ? " selected" : ""}`}
            role="img"
            aria-label={`${a.name} ${valueText(a.value, files)}`}
            d={paths[i]}
            fill={merged ? mergedColor(dark) : categoryColor(a.cat, dark)}
            onPointerMove={(e) => onTip(a, e)}
            onClick={(e) => {
              if (!merged) actions.selectNode(a.id, "treemap", e.ctrlKey || e.metaKey || e.shiftKey ? "toggle" : "replace");
            }}
            onDoubleClick={() => {
              if (a.dir && !merged) actions.navigate(a.id);
            }}
            onContextMenu={(e) => {
              e.preventDefault();
              if (!merged) openMenuFor(e.clientX, e.clientY, [a.id]);
            }}
          />
        );
      })}
    </>
  );
});

export function SunburstView({ actions }: { actions: SunburstActions }) {
  const scanId = useStore((s) => s.scanId);
  const current = useStore((s) => s.current);
  const tick = useStore((s) => s.tick);
  const metric = useStore((s) => s.metric);
  const selected = useStore((s) => s.selected);
  const dark = useStore((s) => isDark(s));

  const [boxEl, setBoxEl] = useState<HTMLDivElement | null>(null);
  const box = useElementSize(boxEl);
  const [arcs, setArcs] = useState<SunburstArc[]>([]);
  const [tip, setTip] = useState<{ arc: SunburstArc; x: number; y: number } | null>(null);
  const [focus, setFocus] = useState<number | null>(null);
  const [ring, setRing] = useState(false);
  const seq = useRef(0);
  const arcsRef = useRef(arcs);
  arcsRef.current = arcs;

  useEffect(() => {
    debugGlobal().sunburstArcs = () => arcsRef.current.length;
  }, []);

  useEffect(() => {
    if (scanId === null) return;
    const mine = ++seq.current;
    const t0 = performance.now();
    api.sunburst(current, SUNBURST_RINGS, metric).then((reply: SunburstArc[]) => {
      if (mine !== seq.current) return;
      setArcs(Array.isArray(reply) ? reply : []);
      setFocus(null);
      requestAnimationFrame(() => {
        debugGlobal().sunburstMs = performance.now() - t0;
      });
    });
  }, [scanId, current, metric, tick]);

  const g = ringGeometry(box.w, box.h);
  const paths = useMemo(
    () =>
      arcs.map((a) => {
        const [r0, r1] = ringRadii(g, a.depth);
        return arcPath(g.cx, g.cy, r0, r1, a.a0, a.a1);
      }),
    [arcs, g.cx, g.cy, g.R],
  );

  const files = metric === "files";
  const total = arcs.reduce((sum, a) => (a.depth === 1 ? sum + a.value : sum), 0);

  const onTip = useCallback(
    (arc: SunburstArc, e: React.PointerEvent) => {
      const r = boxEl!.getBoundingClientRect();
      setTip({ arc, x: e.clientX - r.left, y: e.clientY - r.top });
    },
    [boxEl],
  );

  const moveFocus = (to: number) => {
    setFocus(to);
    setRing(true);
    const a = arcs[to];
    if (a) setTip({ arc: a, ...arcMiddle(g, a) });
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (arcs.length === 0) return;
    const f = focus ?? 0;
    const a = arcs[f];
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      e.stopPropagation();
      if (!a || a.merged > 0) return;
      if (e.key === "Enter" && a.dir) actions.navigate(a.id);
      else actions.selectNode(a.id, "treemap");
      return;
    }
    let to: number;
    if (e.key.startsWith("Arrow")) to = focus === null ? 0 : sunburstKeyTarget(arcs, f, e.key);
    else if (e.key === "Home") to = 0;
    else return;
    e.preventDefault();
    e.stopPropagation();
    moveFocus(to);
  };

  const pos = tip ? sunburstTooltipPos(tip.x, tip.y, box.w, box.h) : null;

  return (
    <div className="treemap-pane sunburst-pane">
      <div className="treemap-box" ref={setBoxEl} onPointerLeave={() => setTip(null)}>
        {box.w > 0 ? (
          <svg
            className="sunburst-svg"
            width={box.w}
            height={box.h}
            tabIndex={0}
            role="application"
            aria-label="空間分布圖（環狀）：方向鍵移動，Enter 進入資料夾，空白鍵選取"
            aria-activedescendant={focus !== null ? `sb-arc-${focus}` : undefined}
            onFocus={() => {
              if (focus === null && arcs.length > 0) moveFocus(0);
            }}
            onBlur={() => setRing(false)}
            onPointerDown={() => setRing(false)}
            onKeyDown={onKeyDown}
          >
            <circle
              className="sunburst-centre"
              cx={g.cx}
              cy={g.cy}
              r={Math.max(0, g.r - 2)}
              onClick={() => actions.goUp()}
              onPointerMove={() => setTip(null)}
            >
              <title>回到上一層</title>
            </circle>
            <SunburstArcs arcs={arcs} paths={paths} selected={selected} dark={dark} files={files} actions={actions} onTip={onTip} />
            {ring && focus !== null && paths[focus] ? <path className="sunburst-focus" d={paths[focus]} /> : null}
            {arcs.length > 0 ? (
              <>
                <text className="sunburst-total" x={g.cx} y={g.cy - 4} textAnchor="middle">
                  {valueText(total, files)}
                </text>
                <text className="sunburst-hint" x={g.cx} y={g.cy + 14} textAnchor="middle">
                  點中間回上一層
                </text>
              </>
            ) : null}
          </svg>
        ) : null}
        {tip && pos ? (
          <div className="treemap-tooltip sunburst-tooltip" role="tooltip" style={{ left: pos.left, top: pos.top }}>
            <div className="treemap-tooltip-title">{tip.arc.name}</div>
            <div>
              {valueText(tip.arc.value, files)}
              {tip.arc.merged > 0 ? " · 太小的項目合成一塊" : tip.arc.dir ? " · 資料夾（雙擊進入）" : ""}
            </div>
          </div>
        ) : null}
      </div>
      <aside className="treemap-legend" aria-label="檔案類別圖例">
        <div className="treemap-legend-head">檔案類別</div>
        <ul>
          {CATEGORIES.map((c) => (
            <li key={c.id}>
              <span className="treemap-swatch" style={{ background: dark ? c.dark : c.light }} />
              {c.label}
            </li>
          ))}
          <li>
            <span className="treemap-swatch" style={{ background: mergedColor(dark) }} />
            太小的項目（合成一塊）
          </li>
        </ul>
        <p className="treemap-legend-hint">資料夾的顏色 = 裡面占最多空間的類別。點擊選取，雙擊資料夾進入，點中間回上一層。</p>
      </aside>
    </div>
  );
}
