// The licence list's summary line and the labels of its two sides.

export interface LicenceEntry {
  name: string;
  version: string;
  license: string;
  kind: "page" | "native";
}

export const KIND_LABELS: Record<LicenceEntry["kind"], string> = { native: "程式本體", page: "畫面" };

// The most frequent licence texts; ties keep the order in which the texts first occur.
export function topLicences(list: readonly LicenceEntry[], n: number): [string, number][] {
  const counts = new Map<string, number>();
  for (const e of list) counts.set(e.license, (counts.get(e.license) ?? 0) + 1);
  return [...counts.entries()].sort((a, b) => b[1] - a[1]).slice(0, n);
}

export function licenceSummary(list: readonly LicenceEntry[]): string {
  const native = list.filter((e) => e.kind === "native").length;
  const top = topLicences(list, 4).map(([l, c]) => ` ${l} ${c} 個`);
  return `共 ${list.length} 個（${KIND_LABELS.native} ${native} 個、${KIND_LABELS.page} ${list.length - native} 個），建置時自動產生：${top.join("、")}…`;
}
