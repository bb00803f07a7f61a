// Pure rules of the analysis tabs: which panel a sub-tab shows, bar widths, and the owner texts.

export interface SubTab {
  id: string;
  label: string;
}

export const SUB_TABS: readonly SubTab[] = [
  { id: "types", label: "檔案類型" },
  { id: "ages", label: "檔案年齡" },
  { id: "top", label: "最大的檔案" },
  { id: "small", label: "小東西清理" },
  { id: "hidden", label: "看不到的空間" },
  { id: "long", label: "路徑太長的檔案" },
  { id: "owners", label: "依擁有者" },
];

// The command each sub-tab needs before it is offered.
export const SUB_TAB_COMMAND: Record<string, string> = {
  types: "analysis_types",
  ages: "analysis_ages",
  top: "analysis_top",
  small: "small_stuff",
  hidden: "hidden_space",
  long: "long_paths",
  owners: "owners_start",
};

export function visibleSubTabs(advanced: boolean, has: (cmd: string) => boolean): SubTab[] {
  return SUB_TABS.filter((t) => (t.id !== "owners" || advanced) && has(SUB_TAB_COMMAND[t.id]));
}

// The panel shown for the stored sub-tab: owners only in advanced mode; anything else not offered falls
// back to hidden space, or to types while that panel is not there.
export function panelFor(sub: string, advanced: boolean, has: (cmd: string) => boolean): string {
  const shown = visibleSubTabs(advanced, has).map((t) => t.id);
  if (shown.includes(sub) && sub !== "hidden") return sub;
  return shown.includes("hidden") ? "hidden" : "types";
}

export function barPercent(value: number, max: number): number {
  if (!(max > 0)) return 0;
  return Math.max(0.5, (value / max) * 100);
}

export function secondsText(ms: number | null | undefined): string {
  return ((ms ?? 0) / 1000).toFixed(1);
}
