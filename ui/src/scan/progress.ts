// Takes in "scan-progress" events: payloads of the loaded scan become `progress` and move `tick` in one
// update; a payload of a scan whose start reply has not arrived yet waits in the pending slot.
import { frameHooks } from "../frame/hooks";
import { getState, setState } from "../store";

export interface ScanProgress {
  scanId: number;
  tick: number;
  done: boolean;
  cancelled: boolean;
  elapsedMs?: number;
  workDone?: number;
  workTotal?: number;
  files?: number;
  dirs?: number;
  bytes?: number;
  filesPerSec?: number;
  current?: string;
  lowLoad?: boolean;
  mode?: string;
  scannedAt?: number | null;
  slow?: boolean;
  excluded?: number;
  errors?: number;
  lost?: boolean;
  [field: string]: unknown;
}

let pending: ScanProgress | null = null;
// The scan whose basket was last restored, so a scan gets its basket back once.
let restoredFor: number | null = null;

function isPayload(p: unknown): p is ScanProgress {
  return p !== null && typeof p === "object" && typeof (p as ScanProgress).scanId === "number";
}

export function onScanProgress(p: unknown): void {
  if (!isPayload(p)) return;
  const s = getState();
  if (s.scanId === null || p.scanId > s.scanId) {
    // Ticks only order payloads of one scan; a payload of an older scan never displaces a newer one.
    if (
      pending === null ||
      p.scanId > pending.scanId ||
      (p.scanId === pending.scanId && (p.tick ?? 0) > (pending.tick ?? 0))
    )
      pending = p;
    return;
  }
  if (p.scanId !== s.scanId) return;
  setState({ progress: p, tick: s.tick + 1 });
  if (p.done && !p.cancelled) restoreBasketOnce(p.scanId);
}

// Hands the pending payload to a scan that was just started when it is that scan's; empties the slot.
export function takePending(scanId: number): ScanProgress | null {
  const p = pending;
  pending = null;
  return p !== null && p.scanId === scanId ? p : null;
}

export function restoreBasketOnce(scanId: number): void {
  if (restoredFor === scanId) return;
  restoredFor = scanId;
  frameHooks.restoreBasket?.(scanId);
}

export function resetProgressSlotsForTests(): void {
  pending = null;
  restoredFor = null;
}
