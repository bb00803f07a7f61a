// The folder tree's flat row list (root, expanded folders' loaded children, "more" rows) and what
// each tree key does relative to the selected row.
import { metricValue, type Metric, type Row } from "./logic";

export const TREE_ROW_H = 26;
export const TREE_LIMIT = 1000;

export interface TreePage {
  rows: Row[];
  total: number;
  parentSize: number;
  maxSize: number;
}

export interface NodeItem {
  kind: "node";
  row: Row;
  depth: number;
  parentSize: number;
  maxSize: number;
  top: boolean;
  parent: number | null;
}

export interface MoreItem {
  kind: "more";
  parent: number;
  depth: number;
  count: number;
  value: number;
  maxSize: number;
}

export type TreeItem = NodeItem | MoreItem;

export function flattenTree(root: Row | null, expanded: Set<number>, pages: Map<number, TreePage>, metric: Metric): TreeItem[] {
  if (!root) return [];
  const rv = metricValue(root, metric);
  const out: TreeItem[] = [{ kind: "node", row: root, depth: 0, parentSize: rv, maxSize: rv, top: true, parent: null }];
  const walk = (id: number, depth: number) => {
    if (!expanded.has(id)) return;
    const page = pages.get(id);
    if (!page) return;
    let sum = 0;
    page.rows.forEach((row, i) => {
      sum += metricValue(row, metric);
      out.push({ kind: "node", row, depth, parentSize: page.parentSize, maxSize: page.maxSize, top: i < 5, parent: id });
      walk(row.id, depth + 1);
    });
    if (page.total > page.rows.length) {
      out.push({
        kind: "more",
        parent: id,
        depth,
        count: page.total - page.rows.length,
        value: Math.max(0, page.parentSize - sum),
        maxSize: page.maxSize,
      });
    }
  };
  walk(root.id, 1);
  return out;
}

export function hasChevron(row: Row): boolean {
  return row.isDir && (row.childCount > 0 || row.pending);
}

export type TreeKeyAction =
  | { kind: "move"; index: number }
  | { kind: "expand"; id: number }
  | { kind: "collapse"; id: number }
  | { kind: "navigate"; id: number };

function nodeAt(items: TreeItem[], from: number, step: 1 | -1): number | null {
  for (let i = from; i >= 0 && i < items.length; i += step) if (items[i].kind === "node") return i;
  return null;
}

function parentIndex(items: TreeItem[], index: number): number | null {
  const it = items[index];
  if (it.kind !== "node" || it.parent === null) return null;
  const p = items.findIndex((x) => x.kind === "node" && x.row.id === it.parent);
  return p >= 0 ? p : null;
}

// `sel` is the selected row's index, or -1 when the selection is not visible.
export function treeKey(items: TreeItem[], sel: number, key: string, expanded: Set<number>): TreeKeyAction | null {
  if (items.length === 0) return null;
  const move = (i: number | null): TreeKeyAction | null => (i === null ? null : { kind: "move", index: i });
  if (sel < 0 || items[sel].kind !== "node") {
    if (key === "ArrowDown" || key === "ArrowUp") return move(nodeAt(items, 0, 1));
    sel = nodeAt(items, 0, 1) ?? 0;
  }
  const it = items[sel] as NodeItem;
  const open = expanded.has(it.row.id);
  switch (key) {
    case "ArrowDown":
      return move(nodeAt(items, sel + 1, 1));
    case "ArrowUp":
      return move(nodeAt(items, sel - 1, -1));
    case "ArrowRight":
      if (it.row.isDir && it.row.childCount > 0 && !open) return { kind: "expand", id: it.row.id };
      return open ? move(nodeAt(items, sel + 1, 1)) : null;
    case "ArrowLeft":
      if (it.row.isDir && it.row.childCount > 0 && open) return { kind: "collapse", id: it.row.id };
      return move(parentIndex(items, sel));
    case "Backspace":
      return move(parentIndex(items, sel));
    case "Enter":
      return it.row.isDir ? { kind: "navigate", id: it.row.id } : null;
  }
  return null;
}
