// What the page exports: the formats, the tables it builds from rows, suggestions and duplicate groups,
// the file name, and the copy-to-clipboard action.
import { api } from "../api";
import { categoryLabel } from "../categories";
import { pad2 } from "../format";
import { showToast } from "../store";

/* eslint-disable @typescript-eslint/no-explicit-any */

export type ColumnKind = "text" | "bytes" | "count" | "date";
export interface Column {
  name: string;
  kind: ColumnKind;
}
export type Cell = string | number;
export interface Table {
  title: string;
  columns: Column[];
  rows: Cell[][];
}

export type ExportSource =
  | { kind: "list"; id: number; name: string }
  | { kind: "table"; name: string; reportRoot: number | null; table: () => Promise<Table> };

export const exportFormats = [
  { id: "xlsx", title: "Excel 活頁簿", ext: "xlsx", desc: "可排序、篩選；大小是數字加單位，另有位元組欄可精確排序。" },
  { id: "csv", title: "CSV 文字表格", ext: "csv", desc: "任何試算表或程式都能開（UTF-8，Excel 直接開中文不亂碼）。" },
  {
    id: "html",
    title: "HTML 報告",
    ext: "html",
    desc: "一個檔案，用瀏覽器就能看：摘要、前 20 大資料夾、類型占比、可回收空間，加上這份清單。",
  },
] as const;

export type ExportFormat = (typeof exportFormats)[number];

export const standardColumns: Column[] = [
  { name: "名稱", kind: "text" },
  { name: "類型", kind: "text" },
  { name: "大小", kind: "bytes" },
  { name: "檔案數", kind: "count" },
  { name: "修改日期", kind: "date" },
  { name: "所在資料夾", kind: "text" },
];

// A list row of the back end: name, isDir, cat, size, files, mtime and its folder.
export function standardCells(r: any): Cell[] {
  return [r.name ?? "", r.isDir ? "資料夾" : categoryLabel(r.cat ?? 0), r.size ?? 0, r.isDir ? (r.files ?? 0) : 1, r.mtime ?? 0, r.folder ?? ""];
}

export function rowsTable(title: string, rows: any[]): Table {
  return { title, columns: standardColumns, rows: rows.map(standardCells) };
}

const RISK_LABELS: Record<string, string> = { safe: "安全", review: "建議先看一下", risky: "有風險" };

export async function suggestionsTable(groups: { id: string; title: string; risk: string }[]): Promise<Table> {
  const rows: Cell[][] = [];
  for (const g of groups) {
    const items = await api.suggestionItems(g.id, 100000);
    for (const r of items?.rows ?? []) rows.push([g.title, RISK_LABELS[g.risk] ?? g.risk, ...standardCells(r)]);
  }
  return {
    title: "清理建議",
    columns: [{ name: "建議", kind: "text" }, { name: "判斷", kind: "text" }, ...standardColumns],
    rows,
  };
}

export async function dupesTable(): Promise<Table> {
  const groups: any[] = (await api.dupesGroups(0, 100000)) ?? [];
  const rows: Cell[][] = [];
  groups.forEach((g, i) => {
    const locked = new Set<number>(g.locked ?? []);
    for (const r of g.rows ?? []) {
      rows.push([i + 1, g.rows.length, ...standardCells(r), locked.has(r.id) ? "程式自己需要的副本" : ""]);
    }
  });
  return {
    title: "重複檔案",
    columns: [{ name: "組", kind: "count" }, { name: "份數", kind: "count" }, ...standardColumns, { name: "備註", kind: "text" }],
    rows,
  };
}

export function exportFileName(name: string, ext: string, now: Date): string {
  const cleaned = name.replace(/[\\/:*?"<>|]/g, "_").replace(/^[\s._]+|[\s._]+$/g, "");
  const time = `${now.getFullYear()}${pad2(now.getMonth() + 1)}${pad2(now.getDate())}-${pad2(now.getHours())}${pad2(now.getMinutes())}`;
  return `Korvelund-${cleaned || "清單"}-${time}.${ext}`;
}

// The export folder with trailing separators removed, then the file name.
export function exportPath(dir: string, file: string): string {
  return `${dir.replace(/[/\\]+$/, "")}/${file}`;
}

export function copyRows(ids: number[]): Promise<void> {
  return api.copyRows(ids).then(
    (n) => showToast(`已複製 ${n} 列（含表頭，貼到 Excel 會分欄）`),
    (e) => showToast(String(e)),
  );
}
