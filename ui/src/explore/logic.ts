// Pure rules of the explore view: history steps, selection sets, sorting, the list's visible window
// and its pages, and the list columns. No store or command access here, so each rule can be tested.

export interface Row {
  id: number;
  name: string;
  size: number;
  alloc: number;
  files: number;
  dirs: number;
  mtime: number;
  isDir: boolean;
  childCount: number;
  cat: number;
  pending: boolean;
  denied: boolean;
  reparse: boolean;
  tag: number;
  kept?: boolean;
  linkTarget: string | null;
  excluded: boolean;
  compressed: boolean;
}

export interface ChildrenPage {
  total: number;
  offset: number;
  rows: Row[];
  parentSize: number;
  top5Ids: number[];
  top5Sum: number;
  maxSize: number;
  parentValue: number;
  maxValue: number;
  generation: number;
}

export type Metric = "size" | "alloc" | "files";

export const ROW_H = 28;
export const PAGE_ROWS = 200;
export const OVERSCAN = 10;
export const PAGE_STEP = 15;

export function metricValue(row: Pick<Row, "size" | "alloc" | "files" | "isDir">, metric: Metric): number {
  if (metric === "files") return row.isDir ? row.files : 1;
  if (metric === "alloc") return row.alloc;
  return row.size;
}

// The sort key the tree and the map use for a metric.
export function metricSort(metric: Metric): string {
  return metric === "files" ? "files" : metric === "alloc" ? "alloc" : "size";
}

export interface History {
  history: number[];
  histIndex: number;
}

// Null when the id is already current: the history stays as it is.
export function pushHistory(h: History, current: number, id: number): History | null {
  if (id === current) return null;
  return { history: [...h.history.slice(0, h.histIndex + 1), id], histIndex: h.histIndex + 1 };
}

export function stepHistory(h: History, step: -1 | 1): number | null {
  const i = h.histIndex + step;
  return i >= 0 && i < h.history.length ? i : null;
}

export type SelectMode = "replace" | "toggle" | "range";

export function nextMulti(old: number[], id: number, mode: SelectMode, rangeIds: number[]): number[] {
  if (mode === "toggle") return old.includes(id) ? old.filter((x) => x !== id) : [...old, id];
  if (mode === "range" && rangeIds.length > 0) {
    const seen = new Set(old);
    const out = [...old];
    for (const x of rangeIds) {
      if (!seen.has(x)) {
        seen.add(x);
        out.push(x);
      }
    }
    return out;
  }
  return [id];
}

// The folder that must be current to show a node whose root-first chain is given, or null when the
// current folder is already on the chain.
export function parentToShow(chain: number[], current: number): number | null {
  if (chain.length === 0 || chain.includes(current)) return null;
  return chain.length === 1 ? chain[0] : chain[chain.length - 2];
}

export function nextSort(sort: string, desc: boolean, key: string): { sort: string; desc: boolean } {
  if (key === sort) return { sort, desc: !desc };
  return { sort: key, desc: key !== "name" };
}

export function visibleWindow(scrollTop: number, height: number, total: number, rowH = ROW_H) {
  const first = Math.max(0, Math.floor(scrollTop / rowH) - OVERSCAN);
  const end = Math.min(total, Math.ceil((scrollTop + height) / rowH) + OVERSCAN);
  return { first, end };
}

export function pagesOf(first: number, end: number): number[] {
  const a = Math.floor(first / PAGE_ROWS);
  const b = Math.max(a, Math.floor(Math.max(end - 1, 0) / PAGE_ROWS));
  const out: number[] = [];
  for (let p = a; p <= b; p++) out.push(p);
  return out;
}

// Pages of one list key: what is stored, from which tick, and what is in flight at which tick.
export class PageCache {
  private rows = new Map<number, Row[]>();
  private storedAt = new Map<number, number>();
  private inFlight = new Map<number, number>();

  wants(page: number, tick: number): boolean {
    return this.storedAt.get(page) !== tick && this.inFlight.get(page) !== tick;
  }

  request(page: number, tick: number): void {
    this.inFlight.set(page, tick);
  }

  // False when a later tick already stored this page (the reply is dropped).
  store(page: number, tick: number, rows: Row[]): boolean {
    this.settle(page, tick);
    if ((this.storedAt.get(page) ?? -Infinity) > tick) return false;
    this.rows.set(page, rows);
    this.storedAt.set(page, tick);
    return true;
  }

  settle(page: number, tick: number): void {
    if (this.inFlight.get(page) === tick) this.inFlight.delete(page);
  }

  row(index: number): Row | undefined {
    return this.rows.get(Math.floor(index / PAGE_ROWS))?.[index % PAGE_ROWS];
  }

  loadedIds(from: number, to: number): number[] {
    const ids: number[] = [];
    for (let i = Math.min(from, to); i <= Math.max(from, to); i++) {
      const r = this.row(i);
      if (r) ids.push(r.id);
    }
    return ids;
  }

  indexOfId(id: number): number {
    for (const [p, rows] of this.rows) {
      const i = rows.findIndex((r) => r.id === id);
      if (i >= 0) return p * PAGE_ROWS + i;
    }
    return -1;
  }
}

export interface Column {
  key: string;
  label: string;
  width: string;
  advanced: boolean;
  tip?: string;
  // The share column sorts by size but never shows the arrow.
  share?: boolean;
}

export const COLUMNS: readonly Column[] = [
  { key: "name", label: "名稱", width: "minmax(140px, 1fr)", advanced: false },
  { key: "size", label: "大小", width: "84px", advanced: false },
  {
    key: "size",
    label: "占這一層",
    width: "130px",
    advanced: false,
    share: true,
    tip: "數字：占目前這個資料夾的百分比；長條：和這一層最大的項目相比",
  },
  { key: "alloc", label: "實際占用", width: "84px", advanced: true, tip: "檔案在磁碟上實際用掉的空間（通常比大小稍多）" },
  { key: "files", label: "檔案數", width: "70px", advanced: false },
  { key: "dirs", label: "資料夾數", width: "70px", advanced: true },
  { key: "mtime", label: "修改日期", width: "92px", advanced: false },
];

export function shownColumns(mode: "simple" | "advanced", hidden: string[]): Column[] {
  if (mode === "simple") return COLUMNS.filter((c) => !c.advanced);
  return COLUMNS.filter((c) => c.key === "name" || !hidden.includes(c.label));
}

// Least scroll that shows a row of the given index.
export function scrollToShow(scrollTop: number, height: number, index: number, rowH: number): number {
  const top = index * rowH;
  if (top < scrollTop) return top;
  if (top + rowH > scrollTop + height) return top + rowH - height;
  return scrollTop;
}

// Crumb label of the root node: the last part of the root path.
export function rootCrumbLabel(parts: string[], fallback: string): string {
  return parts.length > 0 ? parts[parts.length - 1] : fallback;
}

// Narrowest name column that still reads; below it the date column hides, then the share column narrows
// and goes, then the counts go; the size always stays.
export const NAME_MIN = 140;
export const NAME_READABLE = 96;

export interface FittedColumns {
  cols: Column[];
  tracks: string;
}

// Columns and grid tracks that fit `available` px. `need` is the px each column's widest value takes at
// the current text size (label → px); a column is never narrower than its nominal width or its need.
// `shareMin` is the share column's width with only its percentage. available 0 means not measured yet.
export function fitColumns(cols: Column[], need: Record<string, number>, available: number, shareMin: number): FittedColumns {
  const nominal = (c: Column) => Math.max(parseFloat(c.width) || 0, need[c.label] ?? 0);
  const build = (shown: Column[], shareW: number | null, nameMin: number): FittedColumns => ({
    cols: shown,
    tracks: shown
      .map((c) => (c.key === "name" ? `minmax(${Math.floor(nameMin)}px, 1fr)` : `${Math.ceil(c.share && shareW !== null ? shareW : nominal(c))}px`))
      .join(" "),
  });
  if (!(available > 0)) return build(cols, null, NAME_MIN);
  const fixed = (shown: Column[], shareW: number | null) =>
    shown.reduce((sum, c) => (c.key === "name" ? sum : sum + Math.ceil(c.share && shareW !== null ? shareW : nominal(c))), 0);
  const room = (shown: Column[], shareW: number | null) => available - fixed(shown, shareW);
  let shown = cols;
  let shareW: number | null = null;
  // What gives way, in order, while the name has less than a readable width.
  const steps: (() => void)[] = [
    () => (shown = shown.filter((c) => c.key !== "mtime")),
    () => (shareW = shareMin),
    () => (shown = shown.filter((c) => !c.share)),
    () => (shown = shown.filter((c) => c.key !== "dirs" && c.key !== "alloc")),
    () => (shown = shown.filter((c) => c.key !== "files")),
  ];
  for (const step of steps) {
    if (room(shown, shareW) >= NAME_READABLE) break;
    step();
  }
  return build(shown, shareW, Math.max(0, Math.min(NAME_MIN, room(shown, shareW))));
}
