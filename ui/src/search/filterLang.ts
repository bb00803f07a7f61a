// The filter model's pure rules: the filter language (written and read), the query it becomes, the size
// slider's scale, match marking, and the relaxed variants probed when nothing matches.
import { EMPTY_FILTER, type Filter } from "../store";

export const KB = 1024;
export const MB = KB * 1024;
export const GB = MB * 1024;
export const TB = GB * 1024;

export interface LangCategory {
  id: number;
  label: string;
  names: string[];
}

export const LANG_CATEGORIES: readonly LangCategory[] = [
  { id: 1, label: "影片", names: ["video", "videos", "movie", "movies"] },
  { id: 8, label: "暫存", names: ["cache", "temp", "快取", "暫存檔", "開發暫存"] },
  { id: 2, label: "圖片", names: ["image", "images", "picture", "pictures", "photo", "photos", "照片"] },
  { id: 5, label: "壓縮檔", names: ["archive", "archives", "zip", "壓縮", "光碟映像"] },
  { id: 4, label: "文件", names: ["doc", "docs", "document", "documents"] },
  { id: 7, label: "程式碼", names: ["code", "source"] },
  { id: 6, label: "程式", names: ["program", "programs", "app", "apps", "exe", "程式檔"] },
  { id: 3, label: "音樂", names: ["audio", "music", "sound", "音訊"] },
  { id: 9, label: "系統", names: ["system", "系統檔案"] },
  { id: 0, label: "其他", names: ["other"] },
];

export const SIZE_PRESETS: readonly { label: string; bytes: number }[] = [
  { label: "10 MB 以上", bytes: 10 * MB },
  { label: "100 MB 以上", bytes: 100 * MB },
  { label: "1 GB 以上", bytes: GB },
];
export const AGE_PRESETS: readonly { label: string; days: number }[] = [
  { label: "1 個月", days: 30 },
  { label: "半年", days: 180 },
  { label: "1 年", days: 365 },
  { label: "3 年", days: 1095 },
];

export interface Template {
  label: string;
  tip: string;
  filter: Partial<Filter>;
}
export const TEMPLATES: readonly Template[] = [
  { label: "大型影片", tip: "100 MB 以上的影片", filter: { cats: [1], minSize: 100 * MB } },
  { label: "一年沒動的大檔", tip: "超過一年沒修改、100 MB 以上的檔案", filter: { minSize: 100 * MB, ageDays: 365 } },
  { label: "安裝檔", tip: ".msi / .msix 與名稱有 setup、install 的 .exe", filter: { installer: true } },
  { label: "暫存與快取", tip: "程式開發與工具留下、可以重建的檔案", filter: { cats: [8] } },
  { label: "空資料夾", tip: "裡面一個檔案都沒有的資料夾", filter: { empty: true } },
];

export const HELP = "可以用：類型: 副檔名: 大小> 大小< 沒動> 範圍:";
const CAT_LIST = LANG_CATEGORIES.map((c) => c.label).join("、");

export function isFilterEmpty(f: Filter): boolean {
  return f.cats.length === 0 && f.exts.length === 0 && f.minSize === null && f.maxSize === null && f.ageDays === null && !f.empty && !f.installer && f.text.trim() === "";
}

export function sameFilter(a: Filter, b: Filter): boolean {
  return filterToText(a) === filterToText(b);
}

function oneDecimal(q: number): string {
  if (Number.isInteger(q)) return String(q);
  return String(Math.round(q * 10) / 10);
}

export function sizeText(b: number): string {
  for (const [unit, name] of [
    [TB, "TB"],
    [GB, "GB"],
    [MB, "MB"],
    [KB, "KB"],
  ] as const) {
    if (b >= unit) return `${oneDecimal(b / unit)}${name}`;
  }
  return `${b}B`;
}

export function ageText(d: number): string {
  if (d % 365 === 0) return `${d / 365}年`;
  if (d % 30 === 0) return `${d / 30}個月`;
  if (d % 7 === 0) return `${d / 7}週`;
  return `${d}天`;
}

export function filterToText(f: Filter): string {
  const parts: string[] = [];
  const cats = LANG_CATEGORIES.filter((c) => f.cats.includes(c.id)).map((c) => c.label);
  if (cats.length > 0) parts.push(`類型:${cats.join(",")}`);
  if (f.exts.length > 0) parts.push(`副檔名:${f.exts.join(",")}`);
  if (f.minSize !== null) parts.push(`大小>${sizeText(f.minSize)}`);
  if (f.maxSize !== null) parts.push(`大小<${sizeText(f.maxSize)}`);
  if (f.ageDays !== null) parts.push(`沒動>${ageText(f.ageDays)}`);
  if (f.scope === "current") parts.push("範圍:目前資料夾");
  if (f.empty) parts.push("空資料夾");
  if (f.installer) parts.push("安裝檔");
  if (f.text.trim() !== "") parts.push(f.text.trim());
  return parts.join(" ");
}

const SIZE_UNITS: Record<string, number> = {
  b: 1, byte: 1, bytes: 1, 位元組: 1,
  k: KB, kb: KB, kib: KB,
  m: MB, mb: MB, mib: MB,
  g: GB, gb: GB, gib: GB,
  t: TB, tb: TB, tib: TB,
};
const AGE_UNITS: Record<string, number> = {
  d: 1, day: 1, days: 1, 天: 1, 日: 1,
  w: 7, week: 7, weeks: 7, 週: 7, 周: 7, 星期: 7,
  m: 30, mo: 30, month: 30, months: 30, 月: 30, 個月: 30, 个月: 30,
  y: 365, yr: 365, year: 365, years: 365, 年: 365,
};

export function parseSize(text: string): number | null {
  const m = /^(\d+(?:\.\d+)?|\.\d+)\s*([A-Za-z位元組]+)$/.exec(text.trim());
  if (!m) return null;
  const unit = SIZE_UNITS[m[2].toLowerCase()];
  return unit === undefined ? null : Math.round(parseFloat(m[1]) * unit);
}

export function parseAge(text: string): number | null {
  const t = text.trim().toLowerCase();
  if (t === "半年") return 180;
  const m = /^(\d+(?:\.\d+)?|\.\d+)\s*(\S+)$/.exec(t);
  if (!m) return null;
  const unit = AGE_UNITS[m[2]];
  return unit === undefined ? null : Math.round(parseFloat(m[1]) * unit);
}

const TYPE_KEYS = ["類型", "類別", "type", "kind", "cat"];
const EXT_KEYS = ["副檔名", "ext", "exts", "extension"];
const SIZE_KEYS = ["大小", "size"];
const AGE_KEYS = ["沒動", "多久沒動", "age", "older", "沒用"];
const SCOPE_KEYS = ["範圍", "in", "scope"];

export function parseFilterText(text: string): { filter: Filter; errors: string[] } {
  const f: Filter = { ...EMPTY_FILTER, cats: [], exts: [] };
  const errors: string[] = [];
  const words: string[] = [];
  const trimmed = text.trim();
  for (const token of trimmed === "" ? [] : trimmed.split(/\s+/)) {
    const t = token.replace(/：/g, ":").replace(/＞/g, ">").replace(/＜/g, "<");
    const g = t.toLowerCase();
    if (["空資料夾", "empty", "空的", "emptydirs"].includes(g)) {
      f.empty = true;
      continue;
    }
    if (["安裝檔", "installer", "installers"].includes(g)) {
      f.installer = true;
      continue;
    }
    const cmp = /^([^\s:<>=]*):?(>=|<=|>|<)(.+)$/.exec(g);
    if (cmp) {
      const [, key, op, v] = cmp;
      const size = parseSize(v);
      const age = parseAge(v);
      if (AGE_KEYS.includes(key) || (key === "" && size === null && age !== null)) {
        if (age !== null && op.startsWith(">")) f.ageDays = age;
        else errors.push(`看不懂時間「${t}」，請寫成像「沒動>1年」或「沒動>6個月」`);
      } else if (key === "" || SIZE_KEYS.includes(key)) {
        if (size === null) errors.push(`看不懂大小「${t}」，請寫成像「大小>1GB」或「>500MB」`);
        else if (op.startsWith(">")) f.minSize = size;
        else f.maxSize = size;
      } else {
        errors.push(`不認得「${key}」，${HELP}`);
      }
      continue;
    }
    const kv = /^([^:]+):(.*)$/.exec(t);
    if (kv && !/^[A-Za-z]$/.test(kv[1])) {
      const key = kv[1].toLowerCase();
      const value = kv[2];
      const items = value
        .split(/[,，、]/)
        .map((s) => s.trim())
        .filter((s) => s !== "");
      if (TYPE_KEYS.includes(key)) {
        for (const item of items) {
          const i = item.trim().toLowerCase();
          const c = LANG_CATEGORIES.find((x) => x.label === i || x.names.includes(i));
          if (!c) errors.push(`不認得的類型「${item}」，可以用：${CAT_LIST}`);
          else if (!f.cats.includes(c.id)) f.cats.push(c.id);
        }
      } else if (EXT_KEYS.includes(key)) {
        for (const item of items) {
          const e = item.replace(/^\*\./, "").replace(/^\./, "").toLowerCase();
          if (e !== "" && !f.exts.includes(e)) f.exts.push(e);
        }
      } else if (SCOPE_KEYS.includes(key)) {
        const s = items.join("").toLowerCase();
        if (["目前資料夾", "目前", "current", "here", "這裡"].includes(s)) f.scope = "current";
        else if (["整個掃描", "全部", "all", "everything"].includes(s)) f.scope = "all";
        else errors.push(`看不懂範圍「${value}」，請寫「範圍:目前資料夾」或「範圍:整個掃描」`);
      } else if (AGE_KEYS.includes(key)) {
        const a = parseAge(value);
        if (a === null) errors.push(`看不懂時間「${t}」，請寫成像「沒動>1年」`);
        else f.ageDays = a;
      } else if (SIZE_KEYS.includes(key)) {
        const s = parseSize(value);
        if (s === null) errors.push(`看不懂大小「${t}」，請寫成像「大小>1GB」`);
        else f.minSize = s;
      } else {
        errors.push(`不認得「${kv[1]}:」，${HELP}`);
      }
      continue;
    }
    words.push(token);
  }
  f.text = words.join(" ");
  return { filter: f, errors };
}

export interface SearchQuery {
  text: string;
  cats: number[];
  exts: string[];
  minSize: number;
  maxSize: number;
  olderThanDays: number;
  scope: number;
  emptyDirs: boolean;
  installers: boolean;
  filesOnly: boolean;
  limit: number;
}

export function filterToQuery(f: Filter, current: number, limit = 300): SearchQuery {
  const filesOnly = !f.empty && (f.cats.length > 0 || f.minSize !== null || f.ageDays !== null || f.installer || f.exts.length > 0);
  return {
    text: f.text.trim(),
    cats: f.cats,
    exts: f.exts,
    minSize: f.minSize ?? 0,
    maxSize: f.maxSize ?? 0,
    olderThanDays: f.ageDays ?? 0,
    scope: f.scope === "current" ? current : 0,
    emptyDirs: f.empty,
    installers: f.installer,
    filesOnly,
    limit,
  };
}

const LN_MIN = Math.log(MB);
const LN_MAX = Math.log(100 * GB);

export function sliderToSize(p: number): number {
  const v = Math.exp(LN_MIN + ((LN_MAX - LN_MIN) * p) / 100);
  const unit = v >= GB ? GB : MB;
  const q = v / unit;
  const r = q >= 10 ? Math.round(q) : Math.round(q * 10) / 10;
  return Math.round(r * unit);
}

export function sizeToSlider(b: number): number {
  const p = ((Math.log(Math.max(b, MB)) - LN_MIN) / (LN_MAX - LN_MIN)) * 100;
  return Math.min(100, Math.max(0, p));
}

// The parts of `name` to mark for the search text: [text, marked] pieces, or null for a plain name.
export function matchPieces(name: string, text: string): [string, boolean][] | null {
  const t = text.trim().toLowerCase();
  if (t === "") return null;
  const needles = /[*?]/.test(t) ? t.split(/[*?]+/).filter((p) => p !== "") : [t];
  const lower = name.toLowerCase();
  const marks: [number, number][] = [];
  let from = 0;
  for (const n of needles) {
    const at = lower.indexOf(n, from);
    if (at < 0) continue;
    marks.push([at, at + n.length]);
    from = at + n.length;
  }
  if (marks.length === 0) return null;
  const out: [string, boolean][] = [];
  let pos = 0;
  for (const [a, b] of marks) {
    if (a > pos) out.push([name.slice(pos, a), false]);
    out.push([name.slice(a, b), true]);
    pos = b;
  }
  if (pos < name.length) out.push([name.slice(pos), false]);
  return out;
}

export interface Probe {
  label: string;
  changes: number;
  filter: Filter;
}

// The relaxed variants of a filter that found nothing: single changes, then pairs (never an age step
// together with dropping the age).
export function relaxationProbes(f: Filter): Probe[] {
  type Cand = { label: string; kind: string; apply: (x: Filter) => Filter };
  const cands: Cand[] = [];
  if (f.ageDays !== null) {
    const step = [...AGE_PRESETS].reverse().find((p) => p.days < f.ageDays!);
    if (step) cands.push({ label: `時間改成「${step.label}」`, kind: "ageStep", apply: (x) => ({ ...x, ageDays: step.days }) });
    cands.push({ label: "不限時間", kind: "ageClear", apply: (x) => ({ ...x, ageDays: null }) });
  }
  if (f.minSize !== null) {
    const step = [...SIZE_PRESETS].reverse().find((p) => p.bytes < f.minSize!);
    if (step) cands.push({ label: `大小改成「${step.label}」`, kind: "size", apply: (x) => ({ ...x, minSize: step.bytes }) });
  }
  if (f.scope === "current") cands.push({ label: "改成整個掃描", kind: "scope", apply: (x) => ({ ...x, scope: "all" }) });
  if (f.cats.length > 0) cands.push({ label: "不限類型", kind: "cats", apply: (x) => ({ ...x, cats: [] }) });
  const probes: Probe[] = cands.map((c) => ({ label: c.label, changes: 1, filter: c.apply(f) }));
  for (let i = 0; i < cands.length; i++)
    for (let j = i + 1; j < cands.length; j++) {
      if (cands[i].kind === "ageStep" && cands[j].kind === "ageClear") continue;
      probes.push({ label: `${cands[i].label}、${cands[j].label}`, changes: 2, filter: cands[j].apply(cands[i].apply(f)) });
    }
  return probes;
}

// Of the probes that found something, those with the fewest changes, at most four, in probe order.
export function pickSuggestions(probes: Probe[], totals: number[]): { probe: Probe; total: number }[] {
  const found = probes.map((p, i) => ({ probe: p, total: totals[i] })).filter((x) => x.total > 0);
  if (found.length === 0) return [];
  const fewest = Math.min(...found.map((x) => x.probe.changes));
  return found.filter((x) => x.probe.changes === fewest).slice(0, 4);
}
