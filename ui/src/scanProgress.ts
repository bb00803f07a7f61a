// Progress of the loaded scan: keeps the last payload and moves the change counter, so every pane
// re-reads what it shows. Payloads of other scans are not ours to show.
import { getState, setState } from "./store";

export interface ScanProgress {
  scanId: number;
  tick: number;
  done: boolean;
  cancelled: boolean;
  [field: string]: unknown;
}

export function onScanProgress(p: ScanProgress): void {
  const s = getState();
  if (p === null || typeof p !== "object" || p.scanId !== s.scanId) return;
  setState({ progress: p, tick: s.tick + 1 });
}
