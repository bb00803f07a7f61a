// Pure rules of the hidden-space panel and banner.

export const GB = 1073741824;

export interface HiddenReport {
  drive: string;
  used: number;
  scanned: number;
  gap: number;
  doubleCounted: number | null;
  unexplained: number;
  items: HiddenItem[];
}

export interface HiddenItem {
  key: string;
  title: string;
  explain: string;
  size: number | null;
  count: number;
  action: string | null;
  id: number | null;
  inScan: boolean;
  needsAdmin: boolean;
}

// The banner speaks up only for a gap of at least 1 GB that is also at least 3 % of the used space.
export function hiddenBannerShows(r: Pick<HiddenReport, "gap" | "used"> | null | undefined): boolean {
  if (!r) return false;
  return r.gap >= Math.max(GB, 0.03 * r.used);
}

export function itemSizeText(item: Pick<HiddenItem, "size" | "needsAdmin">, format: (n: number) => string): string {
  if (item.size !== null && item.size !== undefined) return format(item.size);
  return item.needsAdmin ? "需要系統管理員才能知道" : "—";
}

export const SYSTEM_TOOL_LABELS: Record<string, string> = {
  storagesense: "開啟「儲存空間」設定",
  cleanmgr: "開啟「磁碟清理」",
  protection: "開啟「系統保護」設定",
};
