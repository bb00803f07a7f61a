// The ten file categories: back-end ids, legend and short labels, filter aliases and colours per theme.

export interface Category {
  id: number;
  label: string;
  light: string;
  dark: string;
  short: string;
  aliases: string[];
}

// Legend order.
export const CATEGORIES: readonly Category[] = [
  { id: 1, label: "影片", light: "#2a78d6", dark: "#3987e5", short: "影片", aliases: ["video", "videos", "movie", "movies"] },
  { id: 8, label: "程式開發的暫存（可重建）", light: "#eb6834", dark: "#d95926", short: "暫存", aliases: ["cache", "temp", "快取", "暫存檔", "開發暫存"] },
  { id: 2, label: "圖片", light: "#1baf7a", dark: "#199e70", short: "圖片", aliases: ["image", "images", "picture", "pictures", "photo", "photos", "照片"] },
  { id: 5, label: "壓縮檔 / 光碟映像", light: "#eda100", dark: "#c98500", short: "壓縮檔", aliases: ["archive", "archives", "zip", "壓縮", "光碟映像"] },
  { id: 4, label: "文件", light: "#e87ba4", dark: "#d55181", short: "文件", aliases: ["doc", "docs", "document", "documents"] },
  { id: 7, label: "程式碼", light: "#008300", dark: "#008300", short: "程式碼", aliases: ["code", "source"] },
  { id: 6, label: "程式檔", light: "#6250d6", dark: "#9085e9", short: "程式", aliases: ["program", "programs", "app", "apps", "exe", "程式檔"] },
  { id: 3, label: "音訊", light: "#e34948", dark: "#e66767", short: "音樂", aliases: ["audio", "music", "sound", "音訊"] },
  { id: 9, label: "系統檔案", light: "#898781", dark: "#898781", short: "系統", aliases: ["system", "系統檔案"] },
  { id: 0, label: "其他", light: "#c3c2b7", dark: "#52514e", short: "其他", aliases: ["other"] },
];

const OTHER = CATEGORIES[CATEGORIES.length - 1];

export function categoryOf(id: number): Category {
  return CATEGORIES.find((c) => c.id === id) ?? OTHER;
}

export function categoryColor(id: number, dark: boolean): string {
  const c = categoryOf(id);
  return dark ? c.dark : c.light;
}

export function categoryLabel(id: number): string {
  return categoryOf(id).label;
}

export function tileTextColor(id: number, dark: boolean): string {
  const c = categoryOf(id).id;
  if (dark) return c === 0 ? "#f0efec" : "#ffffff";
  return c === 5 || c === 0 ? "#0b0b0b" : "#ffffff";
}
