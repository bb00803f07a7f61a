// Settings kept in the web view's local storage under "dmk." keys: reading them with their defaults,
// and writing each one the moment it changes.

export type ThemePref = "system" | "light" | "dark";
export type TextSize = "small" | "medium" | "large";
export type Mode = "simple" | "advanced";
export type MapKind = "treemap" | "sunburst";

export const KEYS = {
  theme: "dmk.theme",
  textSize: "dmk.textSize",
  mode: "dmk.mode",
  filterOpen: "dmk.filterOpen",
  hiddenCols: "dmk.hiddenCols",
  mapKind: "dmk.mapKind",
  onboarded: "dmk.onboarded",
  treeW2: "dmk.treeW2",
  mapFrac: "dmk.mapFrac",
  previewOpen: "dmk.previewOpen",
  previewWrap: "dmk.previewWrap",
  ffmpegDir: "dale-mark.ffmpegDir",
} as const;

export const TEXT_SIZES: readonly { id: TextSize; label: string; zoom: number }[] = [
  { id: "small", label: "小", zoom: 0.9 },
  { id: "medium", label: "中", zoom: 1 },
  { id: "large", label: "大", zoom: 1.2 },
];

export const THEME_LABELS: Record<ThemePref, string> = { system: "跟隨系統", light: "淺色", dark: "深色" };

export type ReadKey = (key: string) => string | null;

export interface StoredSettings {
  themePref: ThemePref;
  textSize: TextSize;
  mode: Mode;
  filterOpen: boolean;
  hiddenCols: string[];
  mapKind: MapKind;
  onboarding: boolean;
}

function oneOf<T extends string>(v: string | null, allowed: readonly T[], fallback: T): T {
  return allowed.includes(v as T) ? (v as T) : fallback;
}

function jsonArray(v: string | null): string[] {
  if (v === null) return [];
  try {
    const parsed: unknown = JSON.parse(v);
    return Array.isArray(parsed) ? parsed.map(String) : [];
  } catch {
    return [];
  }
}

export function readSettings(read: ReadKey): StoredSettings {
  return {
    themePref: oneOf(read(KEYS.theme), ["system", "light", "dark"], "system"),
    textSize: oneOf(read(KEYS.textSize), ["small", "medium", "large"], "medium"),
    mode: oneOf(read(KEYS.mode), ["simple", "advanced"], "simple"),
    filterOpen: read(KEYS.filterOpen) === "1",
    hiddenCols: jsonArray(read(KEYS.hiddenCols)),
    mapKind: read(KEYS.mapKind) === "sunburst" ? "sunburst" : "treemap",
    onboarding: read(KEYS.onboarded) !== "1",
  };
}

export function readNumber(read: ReadKey, key: string, fallback: number): number {
  const v = read(key);
  if (v === null || v.trim() === "") return fallback;
  const n = Number(v);
  return Number.isFinite(n) ? n : fallback;
}

// "open unless 0" style flags.
export function readFlagOn(read: ReadKey, key: string): boolean {
  return read(key) !== "0";
}

// Local storage can be missing or refuse writes (private windows, quota); the page keeps working.
export const readStored: ReadKey = (key) => {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
};

export function writeStored(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // Nothing to do: the setting lasts for this page only.
  }
}

export function textSizeInfo(id: TextSize) {
  return TEXT_SIZES.find((t) => t.id === id) ?? TEXT_SIZES[1];
}

// -1 / +1 move one level, clamped; 0 means medium. Null when nothing would change.
export function steppedTextSize(current: TextSize, step: -1 | 0 | 1): TextSize | null {
  let next: TextSize;
  if (step === 0) {
    next = "medium";
  } else {
    const i = TEXT_SIZES.findIndex((t) => t.id === current);
    next = TEXT_SIZES[Math.min(TEXT_SIZES.length - 1, Math.max(0, i + step))].id;
  }
  return next === current ? null : next;
}

export const THEME_CYCLE: Record<ThemePref, ThemePref> = { system: "light", light: "dark", dark: "system" };
