// Remaining-time estimate for long jobs: a rate over the last stretch of work, quick to drop and slow
// to rise, so the shown time does not jump around while the speed wobbles.

const WARM_UP = 5_000;
const MIN_SPAN = 10_000;
const MIN_PROGRESS = 0.02;
const PATIENCE = 20_000;
const WINDOW = 20_000;
const RECENT = 5_000;
const SPLIT = 2_000;
const SPEED_UP = 1.5;
const RAISE_EVERY = 5_000;
const RAISE_STEP = 0.25;

export const ETA_PLACEHOLDER = "估計中…";

export function etaText(minutes: number): string {
  if (minutes <= 1) return "大約還要不到 1 分鐘";
  if (minutes < 120) return `大約還要 ${minutes} 分鐘`;
  return `大約還要 ${Math.floor(minutes / 60 + 0.5)} 小時`;
}

interface Sample {
  t: number;
  f: number;
}

export interface EtaResult {
  pct: number;
  text: string;
}

export class EtaEstimator {
  private work = 0;
  private lastElapsed = 0;
  private samples: Sample[] = [];
  private start: Sample | null = null;
  private shown: number | null = null;
  private shownAt = 0;

  // Phases in which progress does not measure time ("listing", "probing") leave the work clock still.
  update(elapsed: number, done: number, total: number, phase?: string): EtaResult {
    const f = total > 0 ? Math.min(1, Math.max(0, done / total)) : 0;
    const pct = Math.round(Math.min(0.99, f) * 100);
    if (phase === "listing" || phase === "probing") {
      this.lastElapsed = elapsed;
      return { pct, text: this.text() };
    }
    this.work += Math.max(0, elapsed - this.lastElapsed);
    this.lastElapsed = elapsed;
    const w = this.work;

    const last = this.samples[this.samples.length - 1];
    if (!last || w > last.t) this.samples.push({ t: w, f });
    else last.f = f;
    while (this.samples.length > 2 && this.samples[1].t <= w - WINDOW) this.samples.shift();
    if (!this.start && w >= WARM_UP) this.start = { t: w, f };

    const start = this.start;
    if (!start) return { pct, text: this.text() };
    const span = w - start.t;
    if (span < MIN_SPAN || (f - start.f < MIN_PROGRESS && span < PATIENCE)) return { pct, text: this.text() };

    let rate = this.rate(Math.max(start.t, w - WINDOW), w);
    if (span >= RECENT) {
      const early = this.rate(w - RECENT, w - SPLIT);
      const late = this.rate(w - SPLIT, w);
      if (early >= SPEED_UP * rate && late >= SPEED_UP * rate) rate = this.rate(w - RECENT, w);
    }
    if (!(rate > 0)) return { pct, text: this.text() };

    const q = Math.max(1, Math.ceil((1 - f) / rate / 60_000));
    if (this.shown === null || q < this.shown) {
      this.shown = q;
      this.shownAt = elapsed;
    } else if (q > this.shown && elapsed - this.shownAt >= RAISE_EVERY) {
      this.shown = Math.min(q, this.shown + Math.max(1, Math.ceil(RAISE_STEP * this.shown)));
      this.shownAt = elapsed;
    }
    return { pct, text: etaText(this.shown) };
  }

  private text(): string {
    return this.shown === null ? ETA_PLACEHOLDER : etaText(this.shown);
  }

  private sampleAt(x: number): Sample {
    let found = this.samples[0];
    for (const s of this.samples) {
      if (s.t <= x) found = s;
      else break;
    }
    return found;
  }

  private rate(a: number, b: number): number {
    const sa = this.sampleAt(a);
    const sb = this.sampleAt(b);
    if (sa === sb) return 0;
    return (sb.f - sa.f) / (sb.t - sa.t);
  }
}
