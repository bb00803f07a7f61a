// The folder tree: the scan root and the children of every expanded folder (up to 1000 each), kept in
// step with the current folder and the selection, with its own selection, expansion and keys.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { api } from "../api";
import { categoryColor } from "../categories";
import { formatCount, formatPercent, formatSize, heatClass } from "../format";
import { getState, isDark, useStore } from "../store";
import { dragOut, navigate, selectNode, useNodeInfo } from "./actions";
import { hasCommand } from "./available";
import { openMenuFor } from "./ContextMenu";
import { metricSort, metricValue, scrollToShow, type ChildrenPage, type Metric, type Row } from "./logic";
import { Glyph, LinkBadge } from "./rowParts";
import { TagBadge } from "../tags/TagBadge";
import { rowTagKind } from "../tags/tags";
import { flattenTree, hasChevron, TREE_LIMIT, TREE_ROW_H, treeKey, type NodeItem, type TreePage } from "./treeRows";

interface Loads {
  scanId: number | null;
  metric: string;
  pages: Map<number, TreePage>;
  requested: Map<number, number>;
  stored: Map<number, number>;
}

function debugSlot(): Record<string, unknown> {
  const w = window as unknown as { __dmk?: Record<string, unknown> };
  return (w.__dmk ??= {});
}

export function FolderTree() {
  const scanId = useStore((s) => s.scanId);
  const tick = useStore((s) => s.tick);
  const running = useStore((s) => !!s.progress && s.progress.done === false);
  const current = useStore((s) => s.current);
  const selected = useStore((s) => s.selected);
  const selectedPath = useStore((s) => s.selectedPath);
  const selectSource = useStore((s) => s.selectSource);
  const multi = useStore((s) => s.multi);
  const metric = useStore((s) => s.metric) as Metric;
  const dark = useStore(isDark);
  const rootInfo = useNodeInfo(scanId === null ? null : 0) as Row | null;

  const [expanded, setExpanded] = useState<Set<number>>(() => new Set([0]));
  const loads = useRef<Loads>({ scanId, metric, pages: new Map(), requested: new Map(), stored: new Map() });
  const [, setVersion] = useState(0);
  const scrollTarget = useRef<number | null>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 0 });

  // A new scan collapses everything; a new metric forgets the pages but keeps what is expanded.
  if (loads.current.scanId !== scanId || loads.current.metric !== metric) {
    const sameScan = loads.current.scanId === scanId;
    loads.current = { scanId, metric, pages: new Map(), requested: new Map(), stored: new Map() };
    if (!sameScan && (expanded.size !== 1 || !expanded.has(0))) setExpanded(new Set([0]));
  }

  useEffect(() => {
    if (scanId === null) return;
    const l = loads.current;
    const sort = metricSort(metric);
    for (const id of expanded) {
      const last = l.requested.get(id);
      if (last === tick || (running && last !== undefined && tick - last < 2)) continue;
      l.requested.set(id, tick);
      const t0 = performance.now();
      (api.children(id, sort, true, 0, TREE_LIMIT, metric) as Promise<ChildrenPage>).then(
        (page) => {
          if (loads.current !== l) return;
          if ((l.stored.get(id) ?? -Infinity) > tick) return;
          l.stored.set(id, tick);
          l.pages.set(id, { rows: page.rows, total: page.total, parentSize: page.parentValue, maxSize: page.maxValue });
          debugSlot().lastTreeLoad = { id, rows: page.rows.length, ms: performance.now() - t0 };
          setVersion((v) => v + 1);
        },
        () => {
          if (l.requested.get(id) === tick) l.requested.delete(id);
        },
      );
    }
  }, [expanded, tick, scanId, running, metric]);

  const expand = (ids: number[]) =>
    setExpanded((old) => {
      if (ids.every((i) => old.has(i))) return old;
      const next = new Set(old);
      for (const i of ids) next.add(i);
      return next;
    });

  // Follow the current folder: open the path down to it.
  useEffect(() => {
    if (scanId === null) return;
    let live = true;
    (api.ancestors(current) as Promise<{ id: number }[]>).then(
      (items) => {
        if (!live) return;
        expand(items.map((a) => a.id));
        if (scrollTarget.current === null) scrollTarget.current = current;
        setVersion((v) => v + 1);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [current, scanId]);

  // Follow a selection made elsewhere.
  useEffect(() => {
    if (selectSource === "tree" || selected === null) return;
    expand(selectedPath.slice(0, -1));
    scrollTarget.current = selected;
  }, [selected, selectedPath, selectSource]);

  // The pages map changes in place; the version counter re-renders, so flatten on every render.
  const items = flattenTree(rootInfo, expanded, loads.current.pages, metric);

  useLayoutEffect(() => {
    const target = scrollTarget.current;
    const el = bodyRef.current;
    if (target === null || !el) return;
    const i = items.findIndex((it) => it.kind === "node" && it.row.id === target);
    if (i < 0) return;
    scrollTarget.current = null;
    const top = i * TREE_ROW_H;
    if (top < el.scrollTop || top + TREE_ROW_H > el.scrollTop + el.clientHeight) {
      el.scrollTop = Math.max(0, TREE_ROW_H * i - el.clientHeight / 3);
    }
  });

  useLayoutEffect(() => {
    const el = bodyRef.current;
    if (!el) return;
    const read = () => setView({ top: el.scrollTop, height: el.clientHeight });
    read();
    const ro = new ResizeObserver(read);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const multiSet = new Set(multi);
  const selIndex = items.findIndex((it) => it.kind === "node" && it.row.id === selected);

  const toggle = (id: number) =>
    setExpanded((old) => {
      const next = new Set(old);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const moveTo = (index: number) => {
    const it = items[index];
    if (!it || it.kind !== "node") return;
    const el = bodyRef.current;
    if (el) el.scrollTop = scrollToShow(el.scrollTop, el.clientHeight, index, TREE_ROW_H);
    selectNode(it.row.id, "tree");
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.altKey || e.ctrlKey) return;
    if (e.key === "Delete" || e.key === " ") return;
    const action = treeKey(items, selIndex, e.key, expanded);
    const known = ["ArrowDown", "ArrowUp", "ArrowRight", "ArrowLeft", "Backspace", "Enter"].includes(e.key);
    if (!known) return;
    e.preventDefault();
    e.stopPropagation();
    if (!action) return;
    if (action.kind === "move") moveTo(action.index);
    else if (action.kind === "expand" || action.kind === "collapse") toggle(action.id);
    else navigate(action.id);
  };

  const onClick = (e: React.MouseEvent, it: NodeItem, index: number) => {
    const id = it.row.id;
    if (e.shiftKey && selIndex >= 0) {
      const ids: number[] = [];
      for (let i = Math.min(selIndex, index); i <= Math.max(selIndex, index); i++) {
        const x = items[i];
        if (x.kind === "node") ids.push(x.row.id);
      }
      selectNode(id, "tree", "range", ids);
    } else if (e.ctrlKey || e.metaKey) selectNode(id, "tree", "toggle");
    else selectNode(id, "tree");
  };

  const onMenu = (e: React.MouseEvent, it: NodeItem) => {
    e.preventDefault();
    const id = it.row.id;
    let ids = [id];
    if (multiSet.has(id)) ids = getState().multi;
    else selectNode(id, "tree");
    openMenuFor(e.clientX, e.clientY, ids);
  };

  const first = Math.max(0, Math.floor(view.top / TREE_ROW_H) - 5);
  const end = Math.min(items.length, Math.ceil((view.top + view.height) / TREE_ROW_H) + 5);
  const drawn: React.ReactNode[] = [];
  for (let i = first; i < end; i++) {
    const it = items[i];
    const style = { top: i * TREE_ROW_H, height: TREE_ROW_H, paddingLeft: 6 + 16 * it.depth };
    if (it.kind === "more") {
      drawn.push(
        <div key={`more-${it.parent}`} className="tree-row more" style={style} title="在清單中檢視全部項目" onClick={() => navigate(it.parent)}>
          <span className="chev" />
          <span className="more-text">
            <span>{`其餘 ${formatCount(it.count)} 項`}</span>
            <span className="more-hint">（在清單中檢視）</span>
          </span>
          <TreeValue value={it.value} max={it.maxSize} metric={metric} text={valueText(metric, it.value, it.value)} />
        </div>,
      );
      continue;
    }
    drawn.push(
      <TreeNodeRow
        key={it.row.id}
        it={it}
        style={style}
        metric={metric}
        open={expanded.has(it.row.id)}
        selected={it.row.id === selected || multiSet.has(it.row.id)}
        isCurrent={it.row.id === current}
        color={categoryColor(it.row.cat, dark)}
        onToggle={() => toggle(it.row.id)}
        onClick={(e) => onClick(e, it, i)}
        onDoubleClick={() => it.row.isDir && navigate(it.row.id)}
        onMenu={(e) => onMenu(e, it)}
      />,
    );
  }

  return (
    <div
      ref={bodyRef}
      className="folder-tree"
      tabIndex={0}
      role="tree"
      aria-label="資料夾樹"
      onKeyDown={onKeyDown}
      onScroll={(e) => {
        const el = e.target as HTMLDivElement;
        setView({ top: el.scrollTop, height: el.clientHeight });
      }}
    >
      <div className="tree-spacer" style={{ height: items.length * TREE_ROW_H }}>
        {drawn}
      </div>
    </div>
  );
}

function valueText(metric: Metric, value: number, alloc: number): string {
  if (metric === "files") return formatCount(value);
  if (metric === "alloc") return formatSize(alloc);
  return formatSize(value);
}

function TreeValue({ value, max, text }: { value: number; max: number; metric: Metric; text: string }) {
  const pct = max > 0 ? Math.min(100, (value / max) * 100) : 0;
  return (
    <>
      <span className="bar tree-bar">
        <span className="bar-fill" style={{ width: `${pct}%` }} />
      </span>
      <span className="num tree-value">{text}</span>
    </>
  );
}

interface RowProps {
  it: NodeItem;
  style: React.CSSProperties;
  metric: Metric;
  open: boolean;
  selected: boolean;
  isCurrent: boolean;
  color: string;
  onToggle(): void;
  onClick(e: React.MouseEvent): void;
  onDoubleClick(): void;
  onMenu(e: React.MouseEvent): void;
}

function TreeNodeRow({ it, style, metric, open, selected, isCurrent, color, onToggle, onClick, onDoubleClick, onMenu }: RowProps) {
  const r = it.row;
  const v = metricValue(r, metric);
  const chevron = hasChevron(r);
  const canDrag = hasCommand("start_drag");
  const cls = ["tree-row", heatClass(v, it.parentSize, it.top), selected ? "selected" : "", isCurrent ? "is-current" : ""]
    .filter(Boolean)
    .join(" ");
  return (
    <div
      className={cls}
      style={style}
      role="treeitem"
      aria-expanded={chevron ? open : undefined}
      aria-selected={selected}
      data-id={r.id}
      title={`${r.name} · ${formatSize(r.size)} · 占上層 ${formatPercent(v, it.parentSize)}`}
      onClick={onClick}
      onDoubleClick={onDoubleClick}
      onContextMenu={onMenu}
      draggable={canDrag}
      onDragStart={(e) => (canDrag ? dragOut(e, r.id) : e.preventDefault())}
    >
      <span
        className={`chev${chevron ? (open ? " open" : " closed") : ""}`}
        onClick={(e) => {
          if (!chevron) return;
          e.stopPropagation();
          onToggle();
        }}
        onDoubleClick={(e) => e.stopPropagation()}
      >
        {chevron ? (open ? "▾" : "▸") : ""}
      </span>
      <Glyph isDir={r.isDir} open={open} color={color} />
      <span className="name-text">{r.name}</span>
      <TagBadge kind={rowTagKind(r)} />
      <LinkBadge row={r} />
      {r.excluded ? (
        <span className="badge" title="依「不要掃描這些」的設定沒有掃描，大小不算進去">
          已排除
        </span>
      ) : null}
      <TreeValue value={v} max={it.maxSize} metric={metric} text={valueText(metric, v, r.alloc)} />
    </div>
  );
}

