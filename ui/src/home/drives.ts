// What the home view knows about drives: kind labels, how full a volume is, which drives fold away,
// which drive holds a path, and which saved result and clean-up estimate belong to a drive card.

export interface DriveEntry {
  root: string;
  letter: string;
  kind: string;
}

export interface VolumeInfo {
  root: string;
  letter: string;
  label: string;
  fs: string;
  kind: string;
  total: number;
  free: number;
  cluster: number;
  ready: boolean;
  timedOut: boolean;
}

export interface SavedResult {
  root: string;
  scannedAt: number;
  bytes: number;
  prev: [number, number] | null;
  reclaimable: number | null;
  honest: boolean;
}

export interface Estimate {
  bytes: number;
  root: string;
  honest: boolean;
}

export type Severity = "unknown" | "critical" | "warning" | "ok";

export const KIND_LABELS: Record<string, string> = {
  fixed: "電腦裡的磁碟",
  removable: "隨身碟或外接硬碟",
  network: "網路上的共用磁碟",
  cdrom: "光碟機",
  ram: "記憶體模擬的磁碟",
  unknown: "磁碟",
};

export const kindLabel = (kind: string) => KIND_LABELS[kind] ?? KIND_LABELS.unknown;

export const SEVERITY_LABELS: Record<Severity, string> = {
  unknown: "無法讀取",
  critical: "空間嚴重不足",
  warning: "空間偏低",
  ok: "空間充足",
};

export function freePercent(v: Pick<VolumeInfo, "total" | "free">): number {
  return v.total > 0 ? (v.free / v.total) * 100 : 0;
}

export function driveSeverity(v: Pick<VolumeInfo, "ready" | "total" | "free">): Severity {
  if (!v.ready || !(v.total > 0)) return "unknown";
  const p = freePercent(v);
  if (p < 10) return "critical";
  if (p < 20) return "warning";
  return "ok";
}

const GIB = 1024 ** 3;

// Small local partitions (boot and firmware partitions and the like) rarely need tidying.
export function isMinorDrive(v: VolumeInfo | undefined): boolean {
  return !!v && v.ready && v.kind !== "network" && v.total > 0 && v.total < GIB;
}

export function unavailableText(v: Pick<VolumeInfo, "kind" | "timedOut">): string {
  return v.kind === "network" || v.timedOut ? "無法連線" : "無法讀取";
}

// Mount points are compared as whole folder names: "/mnt/a" holds "/mnt/a/b" but not "/mnt/ab".
export function pathWithin(path: string, root: string): boolean {
  if (root === "/") return path.startsWith("/");
  return path === root || path.startsWith(`${root}/`);
}

function trimPath(path: string): string {
  const t = path.trim().replace(/\/+$/, "");
  return t === "" && path.trim().startsWith("/") ? "/" : t;
}

// The drive whose mount point holds the path: the longest one that is a prefix of it.
export function driveOfPath<D extends DriveEntry>(path: string, drives: readonly D[]): D | null {
  const p = trimPath(path);
  let best: D | null = null;
  for (const d of drives) {
    if (pathWithin(p, d.root) && (best === null || d.root.length > best.root.length)) best = d;
  }
  return best;
}

export function samePath(a: string, b: string): boolean {
  return trimPath(a).toLowerCase() === trimPath(b).toLowerCase();
}

// A path on a network file system is confirmed before it is scanned.
export function networkTarget(path: string, drives: readonly DriveEntry[]): { root: string; letter: string } | null {
  const d = driveOfPath(path, drives);
  return d && d.kind === "network" ? { root: d.root, letter: d.letter } : null;
}

// A drive shows one saved result: the largest of those whose root lies on it.
export function savedForDrive(drive: DriveEntry, saved: readonly SavedResult[], drives: readonly DriveEntry[]) {
  let best: SavedResult | null = null;
  for (const s of saved) {
    if (driveOfPath(s.root, drives)?.root !== drive.root) continue;
    if (best === null || s.bytes > best.bytes) best = s;
  }
  return best;
}

export function reclaimFor(
  drive: DriveEntry,
  live: Estimate | null,
  saved: SavedResult | null,
  drives: readonly DriveEntry[],
): Estimate | null {
  if (live && driveOfPath(live.root, drives)?.root === drive.root) return live;
  if (saved && typeof saved.reclaimable === "number")
    return { bytes: saved.reclaimable, root: saved.root, honest: saved.honest };
  return null;
}

// The main grid keeps every drive that is not minor, in list order; minor drives fold into a second one.
export function splitDrives(drives: readonly DriveEntry[], volumes: Record<string, VolumeInfo>) {
  const main: DriveEntry[] = [];
  const minor: DriveEntry[] = [];
  for (const d of drives) (isMinorDrive(volumes[d.root]) ? minor : main).push(d);
  return { main, minor };
}

export function scanButtonState(drive: DriveEntry, v: VolumeInfo | undefined): { enabled: boolean; title: string } {
  if (v === undefined) {
    const enabled = drive.kind !== "network";
    return { enabled, title: enabled ? `掃描 ${drive.root}` : "正在讀取磁碟資訊…" };
  }
  return v.ready ? { enabled: true, title: `掃描 ${drive.root}` } : { enabled: false, title: "磁碟無法讀取" };
}
