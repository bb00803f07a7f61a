// The folder list: the current folder's children read in pages of 200 rows and drawn in a virtual
// window of fixed rows, with sorting, selection, keyboard movement and the context menu trigger.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { api } from "../api";
import { addToBasket } from "../basket/actions";
import { categoryColor, categoryLabel } from "../categories";
import { formatCount, formatDate, formatPercent, formatSize, heatClass } from "../format";
import { getState, isDark, useStore } from "../store";
import { dragOut, navigate, goUp, selectedIds, selectNode, setSort, toggleHiddenColumn, useNodeInfo } from "./actions";
import { hasCommand } from "./available";
import { openMenuFor } from "./ContextMenu";
import { Glyph, RowBadges } from "./rowParts";
import {
  COLUMNS,
  fitColumns,
  metricValue,
  PAGE_ROWS,
  PAGE_STEP,
  PageCache,
  pagesOf,
  ROW_H,
  scrollToShow,
  shownColumns,
  visibleWindow,
  type ChildrenPage,
  type Column,
  type Metric,
  type Row,
} from "./logic";

interface Header {
  total: number;
  parentSize: number;
  top5: Set<number>;
  maxSize: number;
  parentValue: number;
  maxValue: number;
}

interface ListData {
  key: string;
  cache: PageCache;
  header: Header | null;
}

function useBodySize(ref: React.RefObject<HTMLDivElement | null>) {
  const [size, setSize] = useState({ w: 0, h: 0 });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const read = () => setSize((old) => (old.w === el.clientWidth && old.h === el.clientHeight ? old : { w: el.clientWidth, h: el.clientHeight }));
    read();
    const ro = new ResizeObserver(read);
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return size;
}

const CELL_PAD = 18;  // the cell's 8 px padding on each side, and room for bold glyphs

// Px each column's widest value takes in the rows' bold face at the current text size, measured in the
// list itself so the text size and zoom are those the rows are drawn with.
function useColumnNeeds(measureRef: React.RefObject<HTMLSpanElement | null>, maxFiles: number, maxDirs: number, textSize: string, width: number) {
  return useMemo(() => {
    const el = measureRef.current;
    const need: Record<string, number> = {};
    if (!el) return { need, shareMin: 70 };
    const w = (t: string) => {
      el.textContent = t;
      return el.offsetWidth + 1 + CELL_PAD;
    };
    need["大小"] = w("1023.9 MB");
    need["實際占用"] = need["大小"];
    need["檔案數"] = w(formatCount(maxFiles));
    need["資料夾數"] = w(formatCount(maxDirs));
    need["修改日期"] = w("0000/00/00");
    const shareMin = w("100.0%") + 24;
    el.textContent = "";
    return { need, shareMin };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [maxFiles, maxDirs, textSize, width > 0]);
}

export function FolderList() {
  const scanId = useStore((s) => s.scanId);
  const current = useStore((s) => s.current);
  const sort = useStore((s) => s.sort);
  const desc = useStore((s) => s.desc);
  const metric = useStore((s) => s.metric) as Metric;
  const tick = useStore((s) => s.tick);
  const selected = useStore((s) => s.selected);
  const selectedPath = useStore((s) => s.selectedPath);
  const selectSource = useStore((s) => s.selectSource);
  const multi = useStore((s) => s.multi);
  const mode = useStore((s) => s.mode);
  const hiddenCols = useStore((s) => s.hiddenCols);
  const dark = useStore(isDark);

  const key = `${scanId}|${current}|${sort}|${desc}|${metric}`;
  const data = useRef<ListData>({ key, cache: new PageCache(), header: null });
  const [, setVersion] = useState(0);
  const bump = () => setVersion((v) => v + 1);
  const bodyRef = useRef<HTMLDivElement>(null);
  const measureRef = useRef<HTMLSpanElement>(null);
  const { w: bodyW, h: height } = useBodySize(bodyRef);
  const textSize = useStore((s) => s.textSize);
  const [scrollTop, setScrollTop] = useState(0);
  const [cursor, setCursor] = useState(-1);
  const [colMenu, setColMenu] = useState<{ x: number; y: number } | null>(null);

  if (data.current.key !== key) data.current = { key, cache: new PageCache(), header: null };
  const { cache, header } = data.current;
  const total = header?.total ?? 0;

  useLayoutEffect(() => {
    setCursor(-1);
    setScrollTop(0);
    if (bodyRef.current) bodyRef.current.scrollTop = 0;
  }, [key]);

  const { first, end } = visibleWindow(scrollTop, height, total);

  useEffect(() => {
    if (scanId === null) return;
    const d = data.current;
    for (const p of pagesOf(first, end)) {
      if (!d.cache.wants(p, tick)) continue;
      d.cache.request(p, tick);
      (api.children(current, sort, desc, p * PAGE_ROWS, PAGE_ROWS, metric) as Promise<ChildrenPage>).then(
        (page) => {
          if (data.current !== d) return;
          if (!d.cache.store(p, tick, page.rows)) return;
          d.header = {
            total: page.total,
            parentSize: page.parentSize,
            top5: new Set(page.top5Ids),
            maxSize: page.maxSize,
            parentValue: page.parentValue,
            maxValue: page.maxValue,
          };
          bump();
        },
        (e) => {
          d.cache.settle(p, tick);
          console.warn("children failed", String(e));
        },
      );
    }
  }, [key, tick, first, end, scanId, current, sort, desc, metric]);

  // A selection made elsewhere: find the child of the current folder on its path and show it.
  const pathPos = selectedPath.indexOf(current);
  const onPath = pathPos >= 0 && pathPos < selectedPath.length - 1 ? selectedPath[pathPos + 1] : null;
  useEffect(() => {
    if (selectSource === "list" || onPath === null) return;
    const d = data.current;
    let live = true;
    api.indexOf(current, onPath, sort, desc).then(
      (pos) => {
        if (!live || data.current !== d || typeof pos !== "number") return;
        setCursor(pos);
        const el = bodyRef.current;
        if (!el) return;
        const top = pos * ROW_H;
        if (top < el.scrollTop || top + ROW_H > el.scrollTop + el.clientHeight) {
          el.scrollTop = Math.max(0, ROW_H * pos - el.clientHeight / 2 + 14);
        }
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [onPath, selected, current, sort, desc, selectSource]);

  const currentInfo = useNodeInfo(current);
  const { need, shareMin } = useColumnNeeds(measureRef, currentInfo?.files ?? 0, currentInfo?.dirs ?? 0, textSize, bodyW);
  const { cols, tracks } = fitColumns(shownColumns(mode, hiddenCols), need, bodyW, shareMin);
  const multiSet = useMemo(() => new Set(multi), [multi]);

  const moveCursor = (target: number) => {
    if (target < 0 || target >= total) return;
    setCursor(target);
    const el = bodyRef.current;
    if (el) el.scrollTop = scrollToShow(el.scrollTop, el.clientHeight, target, ROW_H);
    const r = cache.row(target);
    if (r) selectNode(r.id, "list");
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.altKey) return;
    const c = cursor;
    let handled = true;
    switch (e.key) {
      case "ArrowDown":
        moveCursor(c + 1);
        break;
      case "ArrowUp":
        moveCursor(Math.max(0, c - 1));
        break;
      case "Home":
        moveCursor(0);
        break;
      case "End":
        moveCursor(total - 1);
        break;
      case "PageDown":
        moveCursor(c + PAGE_STEP);
        break;
      case "PageUp":
        moveCursor(Math.max(0, c - PAGE_STEP));
        break;
      case "Enter": {
        const r = c >= 0 ? cache.row(c) : undefined;
        if (r?.isDir) navigate(r.id);
        break;
      }
      case "Backspace":
        goUp();
        break;
      case " ":
        void addToBasket(selectedIds());
        break;
      default:
        handled = false;
    }
    if (handled) {
      e.preventDefault();
      e.stopPropagation();
    }
  };

  const onRowClick = (e: React.MouseEvent, r: Row, index: number) => {
    if (e.shiftKey && cursor >= 0) selectNode(r.id, "list", "range", cache.loadedIds(cursor, index));
    else if (e.ctrlKey || e.metaKey) selectNode(r.id, "list", "toggle");
    else selectNode(r.id, "list");
    setCursor(index);
  };

  const onRowMenu = (e: React.MouseEvent, r: Row, index: number) => {
    e.preventDefault();
    let ids: number[];
    if (multiSet.has(r.id)) ids = getState().multi;
    else {
      selectNode(r.id, "list");
      setCursor(index);
      ids = [r.id];
    }
    openMenuFor(e.clientX, e.clientY, ids);
  };

  const canDrag = hasCommand("start_drag");
  const rows: React.ReactNode[] = [];
  for (let i = first; i < end; i++) {
    const r = cache.row(i);
    const style = { top: i * ROW_H, height: ROW_H, gridTemplateColumns: tracks };
    if (!r) {
      rows.push(
        <div key={`p${i}`} className="list-row placeholder" style={style} role="row">
          <span className="placeholder-bar" />
        </div>,
      );
      continue;
    }
    const v = metricValue(r, metric);
    const heat =
      metric === "size" ? heatClass(r.size, header?.parentSize ?? 0, header?.top5.has(r.id) ?? false) : heatClass(v, header?.parentValue ?? 0, i < 5);
    const isSel = r.id === selected || multiSet.has(r.id);
    const cls = ["list-row", heat, isSel ? "selected" : r.id === onPath ? "contains-sel" : "", i === cursor ? "cursor" : ""]
      .filter(Boolean)
      .join(" ");
    rows.push(
      <div
        key={r.id}
        className={cls}
        style={style}
        role="row"
        aria-selected={isSel}
        data-id={r.id}
        title={r.isDir ? `${r.name}（雙擊進入）` : `${r.name} · ${categoryLabel(r.cat)}`}
        onClick={(e) => onRowClick(e, r, i)}
        onDoubleClick={() => r.isDir && navigate(r.id)}
        onContextMenu={(e) => onRowMenu(e, r, i)}
        draggable={canDrag}
        onDragStart={(e) => (canDrag ? dragOut(e, r.id) : e.preventDefault())}
      >
        {cols.map((c, ci) => (
          <Cell key={ci} col={c} row={r} value={v} header={header} color={categoryColor(r.cat, dark)} />
        ))}
      </div>,
    );
  }

  return (
    <div className="folder-list">
      <div
        className="list-header"
        style={{ gridTemplateColumns: tracks }}
        title={mode === "advanced" ? "在欄位標題上按右鍵：選擇要顯示的欄位" : undefined}
        onContextMenu={(e) => {
          if (mode !== "advanced") return;
          e.preventDefault();
          setColMenu({ x: Math.min(e.clientX, window.innerWidth - 220), y: e.clientY });
        }}
      >
        {cols.map((c, ci) => (
          <button key={ci} className={`list-head ${c.key === "name" ? "" : "num"}`} title={c.tip ?? `依${c.label}排序`} onClick={() => setSort(c.key)}>
            {c.label}
            {!c.share && c.key === sort ? (desc ? " ▼" : " ▲") : ""}
          </button>
        ))}
      </div>
      <span ref={measureRef} className="list-measure num" aria-hidden="true" />
      {header && total === 0 ? <div className="list-empty muted">此資料夾是空的</div> : null}
      <div
        ref={bodyRef}
        className="list-body"
        tabIndex={0}
        role="grid"
        aria-label="資料夾內容"
        aria-rowcount={total}
        onScroll={(e) => setScrollTop((e.target as HTMLDivElement).scrollTop)}
        onKeyDown={onKeyDown}
      >
        <div className="list-spacer" style={{ height: total * ROW_H }}>
          {rows}
        </div>
      </div>
      {colMenu ? <ColumnMenu at={colMenu} hidden={hiddenCols} onClose={() => setColMenu(null)} /> : null}
    </div>
  );
}

function Cell({ col, row, value, header, color }: { col: Column; row: Row; value: number; header: Header | null; color: string }) {
  if (col.key === "name") {
    return (
      <span className="cell name-cell">
        <Glyph isDir={row.isDir} color={color} />
        <span className="name-text">{row.name}</span>
        <RowBadges row={row} />
      </span>
    );
  }
  if (col.share) {
    const max = header?.maxValue ?? 0;
    const pct = max > 0 ? Math.min(100, (value / max) * 100) : 0;
    return (
      <span className="cell share-cell">
        <span className="bar">
          <span className="bar-fill" style={{ width: `${pct}%` }} />
        </span>
        <span className="num">{formatPercent(value, header?.parentValue ?? 0)}</span>
      </span>
    );
  }
  let text = "";
  switch (col.key) {
    case "size":
      text = formatSize(row.size);
      break;
    case "alloc":
      text = formatSize(row.alloc);
      break;
    case "files":
      text = row.isDir ? formatCount(row.files) : "";
      break;
    case "dirs":
      text = row.isDir ? formatCount(row.dirs) : "";
      break;
    case "mtime":
      text = formatDate(row.mtime);
      break;
  }
  return <span className="cell num">{text}</span>;
}

function ColumnMenu({ at, hidden, onClose }: { at: { x: number; y: number }; hidden: string[]; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const down = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("mousedown", down);
    window.addEventListener("keydown", key);
    return () => {
      window.removeEventListener("mousedown", down);
      window.removeEventListener("keydown", key);
    };
  }, [onClose]);
  return (
    <div ref={ref} className="popup-menu column-menu" style={{ left: at.x, top: at.y }}>
      <div className="menu-head">要顯示的欄位</div>
      {COLUMNS.filter((c) => c.key !== "name").map((c) => (
        <label key={c.label} className="menu-check">
          <input type="checkbox" checked={!hidden.includes(c.label)} onChange={() => toggleHiddenColumn(c.label)} />
          {c.label}
        </label>
      ))}
      <div className="menu-foot muted">名稱一定會顯示；設定會記住。</div>
    </div>
  );
}
