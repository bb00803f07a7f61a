// When the space map asks the back end for a new layout: never for a tiny pane, at most once per
// 700 ms for the same picture while a scan runs, 60 ms after the last resize, newest reply wins.
import { decodeTreemap, type TreemapRect } from "./treemapDecode";

export interface TreemapWant {
  scanId: number | null;
  node: number;
  w: number;
  h: number;
  key: string; // metric and filter text
  metric: string;
  filter: unknown;
  running: boolean;
}

export interface TreemapLayout {
  rects: TreemapRect[];
  w: number;
  h: number;
  node: number;
  key: string;
}

export interface FetchDeps {
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  request(node: number, w: number, h: number, metric: string, filter: unknown): Promise<ArrayBuffer>;
  onLayout(layout: TreemapLayout, fetchMs: number): void;
  onError(error: unknown): void;
}

export const MIN_BOX = 8;
export const SCAN_THROTTLE_MS = 700;
export const RESIZE_DEBOUNCE_MS = 60;

export class TreemapFetcher {
  private seq = 0;
  private last: TreemapWant | null = null;
  private lastAt = -Infinity;
  private timer: unknown = null;

  constructor(private deps: FetchDeps) {}

  update(want: TreemapWant): void {
    if (want.scanId === null || want.w < MIN_BOX || want.h < MIN_BOX) return;
    const last = this.last;
    const samePicture =
      last !== null && last.scanId === want.scanId && last.node === want.node && last.key === want.key;
    const sameSize = samePicture && last!.w === want.w && last!.h === want.h;
    if (want.running && sameSize && this.deps.now() - this.lastAt < SCAN_THROTTLE_MS) return;
    this.cancel();
    if (samePicture && !sameSize) {
      this.timer = this.deps.setTimer(() => {
        this.timer = null;
        this.send(want);
      }, RESIZE_DEBOUNCE_MS);
      return;
    }
    this.send(want);
  }

  // Pending resize waits are dropped; replies still in flight are ignored from now on.
  dispose(): void {
    this.cancel();
    this.seq++;
  }

  private cancel(): void {
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = null;
  }

  private send(want: TreemapWant): void {
    const seq = ++this.seq;
    const started = this.deps.now();
    this.last = want;
    this.lastAt = started;
    this.deps.request(want.node, want.w, want.h, want.metric, want.filter).then(
      (buf) => {
        if (seq !== this.seq) return;
        const rects = decodeTreemap(buf);
        this.deps.onLayout({ rects, w: want.w, h: want.h, node: want.node, key: want.key }, this.deps.now() - started);
      },
      (e) => {
        this.deps.onError(e);
      },
    );
  }
}

// Set by navigation so the map can time how long a new folder takes to appear.
export const navigationClock: { start: number | null } = { start: null };

export function noteNavigation(at: number = performance.now()): void {
  navigationClock.start = at;
}
