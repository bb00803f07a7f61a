// The exclusion rules as the dialog edits them: every change makes a whole new rule set.

export interface ExcludeRules {
  names: string[];
  paths: string[];
  globs: string[];
}

export type RuleList = keyof ExcludeRules;

export interface RuleEntry {
  list: RuleList;
  value: string;
  text: string;
}

export function ruleCount(r: ExcludeRules): number {
  return r.names.length + r.paths.length + r.globs.length;
}

export function ruleEntries(r: ExcludeRules): RuleEntry[] {
  return [
    ...r.names.map((value) => ({ list: "names" as const, value, text: `名稱是「${value}」的資料夾（任何位置）` })),
    ...r.paths.map((value) => ({ list: "paths" as const, value, text: value })),
    ...r.globs.map((value) => ({ list: "globs" as const, value, text: `符合 ${value}` })),
  ];
}

export function chipPressed(r: ExcludeRules, name: string): boolean {
  const lower = name.toLowerCase();
  return r.names.some((n) => n.toLowerCase() === lower);
}

// A pressed chip takes away every spelling of its name; an unpressed one adds it.
export function toggleChip(r: ExcludeRules, name: string): ExcludeRules {
  if (!chipPressed(r, name)) return { ...r, names: [...r.names, name] };
  const lower = name.toLowerCase();
  return { ...r, names: r.names.filter((n) => n.toLowerCase() !== lower) };
}

export function removeRule(r: ExcludeRules, list: RuleList, value: string): ExcludeRules {
  return { ...r, [list]: r[list].filter((v) => v !== value) };
}

// Adds `value` to `list` unless it is already there; the same object comes back when nothing changes.
export function addRule(r: ExcludeRules, list: RuleList, value: string): ExcludeRules {
  return value === "" || r[list].includes(value) ? r : { ...r, [list]: [...r[list], value] };
}

export function rulesOf(reply: unknown): ExcludeRules {
  const raw = (reply as { rules?: Partial<ExcludeRules> } | null)?.rules ?? {};
  const list = (v: unknown) => (Array.isArray(v) ? v.map(String) : []);
  return { names: list(raw.names), paths: list(raw.paths), globs: list(raw.globs) };
}
