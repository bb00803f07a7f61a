import { describe, expect, it } from "vitest";
import { ETA_PLACEHOLDER, EtaEstimator, etaText } from "./eta";

describe("etaText", () => {
  it.each([
    [0, "大約還要不到 1 分鐘"],
    [1, "大約還要不到 1 分鐘"],
    [2, "大約還要 2 分鐘"],
    [119, "大約還要 119 分鐘"],
    [120, "大約還要 2 小時"],
    [150, "大約還要 3 小時"],
    [149, "大約還要 2 小時"],
  ])("%i minutes read %s", (m, text) => {
    expect(etaText(m)).toBe(text);
  });
});

// Feeds a steady job: `perSec` of the work every second, one call a second.
function steady(est: EtaEstimator, fromMs: number, toMs: number, perSec: number, f0 = 0) {
  const out: string[] = [];
  for (let u = fromMs; u <= toMs; u += 1000) out.push(est.update(u, f0 + (perSec * (u - fromMs)) / 1000, 1).text);
  return out;
}

describe("EtaEstimator", () => {
  it("waits out the warm-up and the first span before the first estimate", () => {
    const est = new EtaEstimator();
    const texts = steady(est, 0, 15_000, 0.01);
    expect(texts.slice(0, 15).every((t) => t === ETA_PLACEHOLDER)).toBe(true);
    // 85 % left at 1 % a second: 85 s, rounded up to whole minutes.
    expect(texts[15]).toBe("大約還要 2 分鐘");
  });

  it("with under 2 % gained waits up to 20 s after the start sample", () => {
    const est = new EtaEstimator();
    // 0.1 % a second: 1 % gained 10 s after the start sample, 1.9 % at 24 s.
    const texts = steady(est, 0, 25_000, 0.001);
    expect(texts.slice(0, 25).every((t) => t === ETA_PLACEHOLDER)).toBe(true);
    expect(texts[25]).not.toBe(ETA_PLACEHOLDER);
  });

  it("never reports 100 % while work remains", () => {
    const est = new EtaEstimator();
    expect(est.update(1000, 999, 1000).pct).toBe(99);
    expect(est.update(2000, 1000, 1000).pct).toBe(99);
    expect(est.update(3000, 5, 0).pct).toBe(0);
    expect(est.update(4000, -5, 100).pct).toBe(0);
  });

  it("rises slowly towards a longer estimate and drops at once to a shorter one", () => {
    const est = new EtaEstimator();
    // 1/615 of the work per second shows 10 minutes from 18 s on (597 s left).
    const r1 = 1 / 615;
    const texts = steady(est, 0, 20_000, r1);
    expect(texts[18]).toBe("大約還要 10 分鐘");
    expect(texts[20]).toBe("大約還要 10 分鐘");
    // Then the job slows to a pace that leaves 29.5 minutes at 100 s.
    const f20 = 20 * r1;
    const r2 = (1 - f20) / 1_850_000;
    const at = (u: number) => est.update(u, f20 + r2 * (u - 20_000), 1).text;
    expect([80_000, 85_000, 90_000, 95_000, 100_000].map(at)).toEqual([
      "大約還要 13 分鐘",
      "大約還要 17 分鐘",
      "大約還要 22 分鐘",
      "大約還要 28 分鐘",
      "大約還要 30 分鐘",
    ]);
    // A burst that leaves 3.9 minutes of work is shown at once.
    const f80 = f20 + r2 * 60_000;
    const f = (21_000 + 234_000 * f80) / 255_000;
    expect(est.update(101_000, f, 1).text).toBe("大約還要 4 分鐘");
  });

  it("does not count time spent listing or probing as work", () => {
    const plain = new EtaEstimator();
    const paused = new EtaEstimator();
    steady(plain, 0, 20_000, 0.01);
    steady(paused, 0, 20_000, 0.01);
    // A minute of listing: elapsed time moves, work does not.
    for (let u = 21_000; u <= 80_000; u += 1000) paused.update(u, 0.2, 1, "listing");
    const a = plain.update(21_000, 0.21, 1);
    const b = paused.update(81_000, 0.21, 1);
    expect(b).toEqual(a);
    expect(b.text).toBe("大約還要 2 分鐘");
  });

  it("keeps only the samples of the window plus one older", () => {
    const est = new EtaEstimator();
    steady(est, 0, 120_000, 0.005);
    const samples = (est as unknown as { samples: { t: number }[] }).samples;
    expect(samples.length).toBeLessThanOrEqual(22);
    expect(samples[0].t).toBeLessThanOrEqual(100_000);
    expect(samples[1].t).toBeGreaterThan(100_000);
  });
});
